/*
 * Removes repeated folders and picks names for an archive, comparing lowercased text throughout. A
 * proposed name first becomes a base that can be counted up, then suffixed candidates are tried
 * until one is neither reserved nor in the lists checked. The chosen name is added to the caller's
 * list, so passing the same list again keeps later names apart.
 */
#include "core/selection/archive_names.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/paths/paths.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"

namespace carrivo::selection {

namespace fs = platform::fs;

namespace {

bool is_blank(std::string_view s) { return text::trim_unicode_space(s).empty(); }

// A name below a reserved one ("repos/x") stays reserved whatever is appended to it; counting up
// would never end, so such a name is stored as a plain "folder" name instead.
std::string usable_base(std::string_view name) {
  if (is_blank(name)) return "folder";
  // "repos" itself stays a base, since "repos-2" is not reserved; "repos/x-2" still is.
  if (is_reserved_archive_name(fmt::format("{}-2", name))) return "folder";
  return std::string(name);
}

}  // namespace

std::vector<fs::Path> normalize_folders(const std::vector<fs::Path>& folders) {
  std::vector<fs::Path> out;
  std::vector<std::string> seen;
  for (const auto& folder : folders) {
    fs::Path norm = paths::normalize_path(folder);
    std::string lower = text::lowercase(text::to_valid_utf8(fs::path_to_utf8(norm)));
    // The first spelling wins and the order is kept; the lowercased text serves only as the key.
    if (std::find(seen.begin(), seen.end(), lower) != seen.end()) continue;
    seen.push_back(std::move(lower));
    out.push_back(std::move(norm));
  }
  return out;
}

bool name_taken(const std::vector<std::string>& taken, std::string_view name) {
  const std::string lower = text::lowercase(name);
  for (const auto& t : taken)
    if (text::lowercase(t) == lower) return true;
  return false;
}

bool is_reserved_archive_name(std::string_view name) {
  const std::string lower = text::lowercase(name);
  for (std::string_view r : {"configs", "history", "repos", "repos-files"}) {
    if (lower == r) return true;
    // The slash test makes "configs/a" reserved but leaves "configs2" usable.
    if (lower.size() > r.size() && lower.starts_with(r) && lower[r.size()] == '/') return true;
  }
  return false;
}

std::string unique_archive_name(std::vector<std::string>& taken, std::string_view name) {
  const std::string base = usable_base(name);
  std::string candidate = base;
  // With "docs" and "Docs-2" taken, "docs" becomes "docs-3".
  for (std::uint64_t n = 2;; ++n) {
    if (!is_reserved_archive_name(candidate) && !name_taken(taken, candidate)) {
      taken.push_back(candidate);
      return candidate;
    }
    candidate = fmt::format("{}-{}", base, n);
  }
}

std::string unique_repo_name(std::vector<std::string>& repo_names, const std::vector<std::string>& top_names,
                             std::string_view name) {
  // Only a clash with a top name leads to the "-r" form; a clash among the repo names alone is
  // numbered "-2", "-3".
  if (!name_taken(top_names, name)) return unique_archive_name(repo_names, name);
  const std::string base = usable_base(name);
  for (std::uint64_t i = 1;; ++i) {
    // With "app" a top name, the first repo "app" becomes "app-r" and the next "app-r2".
    std::string candidate = i == 1 ? fmt::format("{}-r", base) : fmt::format("{}-r{}", base, i);
    if (!name_taken(top_names, candidate) && !name_taken(repo_names, candidate) &&
        !is_reserved_archive_name(candidate)) {
      repo_names.push_back(candidate);
      return candidate;
    }
  }
}

}  // namespace carrivo::selection
