/*
 * Joins the pending folder in the configuration folder with a name built from a lookup id or a
 * process id. The matching tests recognize an entry again from its name, so builder and test must
 * agree on prefix and extension. Nothing here touches the disk.
 */
#include "core/state/pending.hpp"

#include <fmt/format.h>

#include "core/state/config_dir.hpp"

namespace carrivo::state {

namespace {

constexpr std::string_view kExtensionsPrefix = "extensions-";
constexpr std::string_view kReposPrefix = "repos-";

}  // namespace

std::filesystem::path pending_folder() { return config_dir() / "pending"; }

std::filesystem::path pending_backup_file(std::string_view lookup_id) {
  return pending_folder() / fmt::format("{}.blob", lookup_id);
}

std::filesystem::path pending_lock_file(std::string_view lookup_id) {
  return pending_folder() / fmt::format("{}.lock", lookup_id);
}

std::filesystem::path pending_lock_temp_file(const std::filesystem::path& lock) {
  std::filesystem::path tmp = lock;
  // Only the last extension is replaced and the missing dot is added: "ab.lock" becomes
  // "ab.lock.tmp".
  tmp.replace_extension("lock.tmp");
  return tmp;
}

std::filesystem::path lock_of_backup_file(const std::filesystem::path& backup_file) {
  return std::filesystem::path(backup_file).replace_extension("lock");
}

std::filesystem::path pending_extensions_folder(std::uint32_t pid) {
  return pending_folder() / fmt::format("{}{}", kExtensionsPrefix, pid);
}

std::filesystem::path pending_repos_folder(std::uint32_t pid) {
  return pending_folder() / fmt::format("{}{}", kReposPrefix, pid);
}

// extension() starts at the last dot, so "ab.lock.tmp" has ".tmp" and does not count as a lock.
bool is_pending_lock_name(const std::filesystem::path& name) { return name.extension() == ".lock"; }

bool is_pending_backup_name(const std::filesystem::path& name) { return name.extension() == ".blob"; }

bool is_extensions_folder_name(std::string_view name) { return name.starts_with(kExtensionsPrefix); }

bool is_repos_folder_name(std::string_view name) { return name.starts_with(kReposPrefix); }

}  // namespace carrivo::state
