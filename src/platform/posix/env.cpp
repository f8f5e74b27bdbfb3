/*
 * Wraps the process environment and a few process facts for POSIX; values are returned as copies,
 * so later changes to the environment do not affect them.
 */
#include "platform/env.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace carrivo::platform {

std::optional<std::string> get_env(std::string_view name) {
  // A string_view need not end in a null byte, which getenv requires, hence the temporary string.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

void set_env(std::string_view name, std::string_view value) {
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

void unset_env(std::string_view name) { ::unsetenv(std::string(name).c_str()); }

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::filesystem::path temp_dir() {
  // An empty TMPDIR counts as unset.
  if (const char* t = std::getenv("TMPDIR"); t && *t) return t;
  return "/tmp";
}

bool running_under_wine() { return false; }

std::vector<std::string> split_search_path(std::string_view value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto sep = value.find(':', start);
    // Empty parts are kept: "a::b" gives "a", "" and "b", and an empty value gives one empty
    // string.
    out.emplace_back(value.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start));
    if (sep == std::string_view::npos) return out;
    start = sep + 1;
  }
}

}  // namespace carrivo::platform
