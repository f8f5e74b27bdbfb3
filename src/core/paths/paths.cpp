/*
 * Brings paths into forms that can be compared, and walks down to a folder looking for links and
 * files in the way. The text work splits a UTF-8 path with split_path and rebuilds it with
 * PathBuilder; the fs::Path overloads convert and use the native style. normalize_path puts the
 * system's full-path step before the lexical one. The home folder, kept from its first use,
 * decides where path_components_from_home starts to inspect.
 */
#include "core/paths/paths.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/paths/locations.hpp"
#include "core/text/text.hpp"

namespace carrivo::paths {

namespace {

bool same_component(const Component& a, const Component& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == ComponentKind::Root) return true;
  // Drive letters match in either case, but C: and \\?\C: stay different because the prefix kinds
  // must agree. Names are compared exactly, case included.
  if (a.kind == ComponentKind::Prefix && a.prefix == b.prefix &&
      (a.prefix == PrefixKind::Drive || a.prefix == PrefixKind::VerbatimDrive))
    return text::ascii_upper(a.drive) == text::ascii_upper(b.drive);
  return a.prefix == b.prefix && a.text == b.text;
}

}  // namespace

std::string lexical_normalize(std::string_view path, PathStyle style) {
  PathBuilder b(style);
  for (const Component& c : split_path(path, style)) {
    switch (c.kind) {
      case ComponentKind::Prefix:
        if (c.prefix == PrefixKind::VerbatimDrive) {
          // Not NUL-terminated, hence the explicit length of 2 in the next call.
          const char drive[] = {text::ascii_upper(c.drive), ':'};
          b.push_prefix(std::string_view(drive, 2), PrefixKind::Drive);
        } else if (c.prefix == PrefixKind::VerbatimUnc) {
          b.push_prefix(fmt::format("\\\\{}\\{}", c.server, c.share), PrefixKind::Unc);
        } else {
          b.push_prefix(c.text, c.prefix);
        }
        break;
      case ComponentKind::Root:
        b.push_root();
        break;
      case ComponentKind::CurDir:
        break;
      case ComponentKind::ParentDir:
        // A false result is ignored on purpose: with no name to remove, ".." has no effect, so
        // C:\..\a becomes C:\a.
        b.pop_name();
        break;
      case ComponentKind::Name:
        b.push_name(c.text);
        break;
    }
  }
  return b.text();
}

fs::Path lexical_normalize(const fs::Path& path) {
  return fs::path_from_utf8(lexical_normalize(fs::path_to_utf8(path), kNativeStyle));
}

fs::Path normalize_path(const fs::Path& path) {
  const std::string text = fs::path_to_utf8(path);
  const auto comps = split_path(text, kNativeStyle);
  fs::Path absolute = path;
  if (comps.empty() || comps[0].kind != ComponentKind::Prefix || !is_verbatim(comps[0].prefix)) {
    if (auto full = fs::full_path(path)) absolute = std::move(*full);
  }
  fs::Path lexical = lexical_normalize(absolute);
  // If full_path failed, a relative "a/.." cancels out to an empty text; the unreduced path is
  // returned instead.
  return lexical.empty() ? absolute : lexical;
}

std::vector<std::string> lowercase_components(std::string_view path, PathStyle style) {
  std::vector<std::string> out;
  for (const Component& c : split_path(path, style)) {
    // The root's own spelling is replaced, so that c:/work and C:\Work give equal lists.
    if (c.kind == ComponentKind::Root)
      out.emplace_back(style == PathStyle::Windows ? "\\" : "/");
    else
      out.push_back(text::lowercase(c.text));
  }
  return out;
}

bool same_path(const fs::Path& a, const fs::Path& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

std::vector<std::string> lowercase_components(const fs::Path& path) {
  return lowercase_components(fs::path_to_utf8(path), kNativeStyle);
}

bool lowercase_within(const std::vector<std::string>& path, const std::vector<std::string>& folder) {
  // The size test must come first, since std::equal reads folder.size() elements from path. Whole
  // components are compared, so /ab is not within /a.
  return path.size() >= folder.size() && std::equal(folder.begin(), folder.end(), path.begin());
}

const std::optional<fs::Path>& home_dir() {
  // Initialised on the first call; later changes to the variables are not seen. HOME is also tried
  // when USERPROFILE is set but empty or relative.
  static const std::optional<fs::Path> home = [] {
    auto h = location_dir(Location::UserProfile);
    if (!h) h = location_dir(Location::Home);
    return h;
  }();
  return home;
}

std::optional<std::string> path_components_from_home(const fs::Path& path) {
  return path_components_from(home_dir(), path);
}

std::optional<std::string> path_components_from(const std::optional<fs::Path>& home, const fs::Path& path) {
  const std::string text = fs::path_to_utf8(path);
  const auto comps = split_path(text, kNativeStyle);
  std::size_t start = 0;
  bool below_home = false;
  if (home) {
    const std::string home_text = fs::path_to_utf8(*home);
    const auto hc = split_path(home_text, kNativeStyle);
    // An empty home would match every path, so it is ruled out. For home /home/u and path
    // /home/u/a, hc has three components and the first one inspected is a.
    if (!hc.empty() && comps.size() >= hc.size() &&
        std::equal(hc.begin(), hc.end(), comps.begin(), same_component)) {
      start = hc.size();
      below_home = true;
    }
  }
  if (!below_home) {
    if (kNativeStyle == PathStyle::Windows) {
      start = std::min<std::size_t>(2, comps.size());
    } else {
      while (start < comps.size() && comps[start].kind == ComponentKind::Root) ++start;
    }
  }
  PathBuilder current(kNativeStyle);
  for (std::size_t i = 0; i < comps.size(); ++i) {
    // Skipped components are pushed too, because each step's text is built on those before it.
    current.push(comps[i]);
    if (i < start) continue;
    const fs::Path step = fs::path_from_utf8(current.text());
    auto info = fs::symlink_status(step);
    if (!info) {
      // Below a missing folder nothing can exist, so the remaining components need no look.
      if (info.error().kind == platform::IoKind::NotFound) return std::nullopt;
      return fmt::format("cannot inspect {}: {}", current.text(), platform::system_text(info.error()));
    }
    if (info->type != fs::EntryType::Folder || info->reparse_tag != 0)
      return fmt::format("{} is a symlink, junction or file", current.text());
  }
  return std::nullopt;
}

void remove_dir_best_effort(const fs::Path& folder) { (void)fs::remove_all(folder); }

bool child_missing(const fs::Path& folder, std::string_view name) {
  return !fs::symlink_status(folder / fs::path_from_utf8(name)).has_value();
}

}  // namespace carrivo::paths
