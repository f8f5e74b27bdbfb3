#include "core/paths/dir_from_env.hpp"

#include <string>
#include <vector>

#include "core/paths/components.hpp"
#include "platform/env.hpp"

namespace carrivo::paths {

namespace fs = platform::fs;

std::string without_verbatim_marker(std::string_view path, PathStyle style) {
  const auto comps = split_path(path, style);
  if (!comps.empty() && comps[0].kind == ComponentKind::Prefix &&
      comps[0].prefix == PrefixKind::VerbatimDrive)
    return std::string(path.substr(4));
  return std::string(path);
}

namespace {

fs::Path without_verbatim_marker(const fs::Path& p) {
  return fs::path_from_utf8(without_verbatim_marker(fs::path_to_utf8(p), kNativeStyle));
}

}  // namespace

std::optional<fs::Path> dir_from_value(std::string_view value) {
  using paths::ComponentKind;
  if (value.empty() || !paths::is_absolute(value, paths::kNativeStyle)) return std::nullopt;
  if (auto c = fs::canonical(fs::path_from_utf8(value))) return without_verbatim_marker(*c);
  auto comps = paths::split_path(value, paths::kNativeStyle);
  std::vector<std::string_view> missing;  // nearest the end first
  while (!comps.empty() && comps.back().kind == ComponentKind::Name) {
    missing.push_back(comps.back().text);
    comps.pop_back();
    if (comps.empty()) break;
    if (auto c = fs::canonical(fs::path_from_utf8(paths::join_components(comps, paths::kNativeStyle)))) {
      fs::Path out = without_verbatim_marker(*c);
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) out /= fs::path_from_utf8(*it);
      return out;
    }
  }
  return fs::path_from_utf8(value);
}

std::optional<fs::Path> dir_from_env(std::string_view name) {
  const auto value = platform::get_env(name);
  if (!value) return std::nullopt;
  return dir_from_value(*value);
}

}  // namespace carrivo::paths
