#include "core/state/config_dir.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace carrivo::state {

namespace {

std::optional<std::string> non_empty_env(std::string_view name) {
  auto v = platform::get_env(name);
  if (v && !v->empty()) return v;
  return std::nullopt;
}

}  // namespace

std::filesystem::path config_dir() {
  if (auto v = non_empty_env("CARRIVO_HOME")) return platform::fs::path_from_utf8(*v);
  if (auto v = non_empty_env("APPDATA")) return platform::fs::path_from_utf8(*v) / "carrivo";
  if (auto v = non_empty_env("XDG_CONFIG_HOME")) return platform::fs::path_from_utf8(*v) / "carrivo";
  auto home = non_empty_env("HOME");
  if (!home) home = non_empty_env("USERPROFILE");
  if (home) return platform::fs::path_from_utf8(*home) / ".config" / "carrivo";
  return std::filesystem::path(".carrivo");
}

}  // namespace carrivo::state
