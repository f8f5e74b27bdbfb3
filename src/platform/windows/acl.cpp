/*
 * Limits a path's access to one grant by running icacls, and reads a path's access list back as
 * SDDL text through the Windows security API. restrict_to_user returns nothing on success and a
 * reason otherwise, with icacls's own error output cleaned by trimmed_utf8; access_text returns
 * the text or the system's error.
 */
#include "platform/acl.hpp"

#include <windows.h>
// after windows.h, which they need
#include <aclapi.h>
#include <sddl.h>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/windows/wide.hpp"

namespace carrivo::platform {

namespace {

// The program's error output as UTF-8 (invalid bytes replaced), white space trimmed at both ends.
std::string trimmed_utf8(const std::string& bytes) {
  std::string s = win::narrow_lossy(win::widen(bytes));
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(first, last - first + 1);
}

}  // namespace

std::optional<std::string> current_user_name() { return get_env("USERNAME"); }

std::optional<std::string> restrict_to_user(const std::filesystem::path& path, std::string_view grant, bool) {
  process::SpawnOptions o;
  // /inheritance:r drops the entries inherited from the parent folder, and /grant:r replaces
  // earlier explicit grants to the same user instead of adding to them.
  o.argv = {"icacls", fs::path_to_utf8(path), "/inheritance:r", "/grant:r", std::string(grant)};
  o.search_path = true;
  o.stdin_mode = process::Stdio::Null;
  o.stdout_mode = process::Stdio::Pipe;
  o.stderr_mode = process::Stdio::Pipe;
  auto r = process::run(o, {}, std::nullopt);
  if (!r) return "cannot run icacls: " + system_text(r.error());
  // A run that ended without an exit code counts as a failure too.
  if (r->status.code && *r->status.code == 0) return std::nullopt;
  return "icacls failed: " + trimmed_utf8(r->err);
}

IoResult<std::string> access_text(const std::filesystem::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const std::wstring w = win::win32_path(path);
  // The error comes back as the return value, not through GetLastError. dacl points into sd, so
  // freeing sd is enough.
  if (const DWORD r = ::GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                              nullptr, &dacl, nullptr, &sd);
      r != ERROR_SUCCESS)
    return std::unexpected(os_error(static_cast<int>(r)));
  wchar_t* text = nullptr;
  const BOOL ok = ::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1,
                                                                         DACL_SECURITY_INFORMATION, &text, nullptr);
  // Read before LocalFree, which could overwrite the code.
  const DWORD code = ::GetLastError();
  ::LocalFree(sd);
  if (!ok) return std::unexpected(os_error(static_cast<int>(code)));
  std::string out = win::narrow(text);
  ::LocalFree(text);
  return out;
}

}  // namespace carrivo::platform
