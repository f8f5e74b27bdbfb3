/*
 * Recreates a stored link at its restore destination. The target passes a purely textual check
 * first, so a refused target never reaches the file system. An accepted one gets native
 * separators, is looked up beside the destination to choose a folder or file link, and is then
 * written as relative text.
 */
#include "core/restore/apply/links.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/paths/components.hpp"
#include "platform/fs.hpp"

namespace carrivo::restore::apply {

namespace fs = platform::fs;

std::string LinkFailure::report_message() const {
  return privilege_hint ? fmt::format("{} ({})", message, kLinkPrivilegeHint) : message;
}

bool is_safe_link_target(std::string_view t) {
  if (t.empty() || t.find('\0') != std::string_view::npos) return false;
  if (t.front() == '/' || t.front() == '\\') return false;
  // Refuses drive forms such as "c:x", which has no leading separator; "ab:c/d" passes because its
  // colon is not the second character.
  if (t.size() >= 2 && t[1] == ':') return false;
  std::size_t start = 0;
  while (start <= t.size()) {
    const std::size_t sep = t.find_first_of("/\\", start);
    const std::string_view c = t.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    // Even "a/../b" is refused: components are compared one by one, not resolved.
    if (c == "..") return false;
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  return true;
}

std::expected<void, LinkFailure> create_link(const plan::PlanEntry& entry) {
  if (!entry.link_target) return std::unexpected(LinkFailure{"link without target", false});
  if (!is_safe_link_target(*entry.link_target))
    return std::unexpected(LinkFailure{"unsafe link target; not created", false});
  // The stored target uses '/'; the link gets the system's own separator ('\' on Windows).
  std::string target = *entry.link_target;
  if constexpr (paths::kNativeStyle == paths::PathStyle::Windows) std::replace(target.begin(), target.end(), '/', '\\');
  const fs::Path parent = entry.destination.parent_path();
  const fs::Path resolved = parent.empty() ? fs::path_from_utf8(target) : parent / fs::path_from_utf8(target);
  auto info = fs::status(resolved);
  // A target that is missing or cannot be read gives a file link.
  const bool dir_link =
      info && info->type == fs::EntryType::Folder && (info->reparse_tag & fs::kReparseNameSurrogate) == 0;
  // Only this failure sets the hint, since here the system itself refused.
  if (auto r = fs::create_symlink(target, entry.destination, dir_link); !r)
    return std::unexpected(LinkFailure{platform::system_text(r.error()), true});
  return {};
}

}  // namespace carrivo::restore::apply
