// What names, URLs and paths taken from a backup may reach git or the disk when a repository is
// rebuilt: ref, branch, upstream and remote names, remote URLs, the repository's folder name,
// paths inside the repository, object ids and the Base64 text of annotated tags. A subset of what
// git accepts, with the Windows file-name rules added. None of them touches the disk or runs a
// program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths/components.hpp"

namespace carrivo::repo {

// 40 or 64 hexadecimal digits (either case).
bool is_object_id(std::string_view s);
// Standard alphabet; white space and '=' skipped, trailing bits dropped; nothing for any other byte
// or for a value character after '='.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view s);

bool is_valid_ref_name(std::string_view name);
// is_valid_ref_name and not exactly "HEAD".
bool is_valid_branch_name(std::string_view name);
// Every '/'-separated component can be a Windows file name.
bool is_windows_safe_ref_path(std::string_view name);
bool is_valid_upstream(std::string_view name);
// No '/', at most 100 bytes.
bool is_valid_remote_name(std::string_view name);

// One path component: the part before its first '.', without trailing spaces and dots, is a
// Windows device name.
bool is_reserved_device_name(std::string_view component);
using paths::is_git_dir_spelling;

// The reason a repository's folder name cannot be used, or nothing.
std::optional<std::string_view> check_repo_folder_name(std::string_view name);
// The reason a '/'-separated path inside a repository cannot be written or removed, or nothing.
std::optional<std::string_view> check_repo_relative_path(std::string_view path);

// https, http, ssh and git URLs and user@host:path with plain names; file:// and absolute local
// paths only when `local_allowed` (the settings' allow_file_remotes, for tests).
bool is_acceptable_remote_url(std::string_view url, bool local_allowed);
// The part between "://" and the first '/', '?' or '#'.
bool is_acceptable_url_authority(std::string_view authority);

}  // namespace carrivo::repo
