// The pending folder in the configuration folder and every kind of entry in it: the encrypted
// backup files that wait for their upload, the per-code lock files and their temporary siblings,
// and the working folders of one run (extension lists, repository captures, external programs).
// Every user takes these names from here, so that the sweep that clears what dead runs left behind
// knows every kind there is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace carrivo::state {

// "pending" in the configuration folder; never created here.
std::filesystem::path pending_folder();

// "<lookup id>.blob": the encrypted backup file of the code with this lookup id.
std::filesystem::path pending_backup_file(std::string_view lookup_id);
// "<lookup id>.lock": the lock file of the run that uses this code.
std::filesystem::path pending_lock_file(std::string_view lookup_id);
// "<lookup id>.lock.tmp" beside `lock`: the new text of a lock before it replaces the lock.
std::filesystem::path pending_lock_temp_file(const std::filesystem::path& lock);
// The lock file beside a backup file: the one of the same lookup id.
std::filesystem::path lock_of_backup_file(const std::filesystem::path& backup_file);
// "extensions-<pid>": the working folder of the extension lists of the run with this process id.
std::filesystem::path pending_extensions_folder(std::uint32_t pid);
// "repos-<pid>": the repository captures of the run with this process id.
std::filesystem::path pending_repos_folder(std::uint32_t pid);

// The kinds of entry by name alone; whether the entry is a file or a folder is the caller's test.
bool is_pending_lock_name(const std::filesystem::path& name);
bool is_pending_backup_name(const std::filesystem::path& name);
bool is_extensions_folder_name(std::string_view name);
bool is_repos_folder_name(std::string_view name);

// External programs run in a working folder of their own, "ext-cwd-<pid>-<nanoseconds>"; the
// runner sweeps these itself each time it starts one.
inline constexpr std::string_view kRunnerFolderPrefix = "ext-cwd";
inline constexpr std::string_view kRunnerFolderPidPrefix = "ext-cwd-";

}  // namespace carrivo::state
