/*
 * Answers who the user is and who may access a path, using the environment, the password database
 * and plain mode bits.
 */
#include "platform/acl.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "platform/env.hpp"
#include "platform/io_error.hpp"

namespace carrivo::platform {

std::optional<std::string> current_user_name() {
  if (auto name = get_env("USERNAME")) return name;
  if (auto name = get_env("USER")) return name;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name) return std::string(pw->pw_name);
  return std::nullopt;
}

std::optional<std::string> restrict_to_user(const std::filesystem::path& path, std::string_view, bool folder) {
  // A folder also needs the execute bit, without which its owner could not reach the entries
  // inside.
  if (::chmod(path.c_str(), folder ? 0700 : 0600) != 0) return "cannot set permissions: " + os_error(errno).message;
  return std::nullopt;
}

IoResult<std::string> access_text(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  // The mask drops the file type bits: a regular file's 0100644 becomes "0644".
  return fmt::format("{:04o}", st.st_mode & 07777);
}

}  // namespace carrivo::platform
