// Editor extensions of a backup: the saved VS Code and Zed lists read back from the staging folder,
// and the VS Code extensions installed again through its command line, one by one, under a time-out
// per install, a budget for all of them and the restore's cancel check.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/restore/stage/stage_backup.hpp"
#include "platform/fs.hpp"

namespace carrivo::restore::apply {

inline constexpr std::size_t kMaxListBytes = 1048576;
inline constexpr std::size_t kMaxListLines = 2000;
inline constexpr std::chrono::seconds kInstallTimeout{120};
inline constexpr std::chrono::seconds kInstallBudget{1800};

struct SavedExtensionLists {
  std::vector<std::string> vscode;  // publisher.name ids, first spelling of each (ASCII case ignored)
  std::vector<std::string> zed;
  std::vector<std::string> warnings;
  std::map<std::string, std::string> versions;  // kept VS Code id -> saved version
};

struct ExtensionInstallReport {
  std::vector<std::string> installed;
  std::vector<std::pair<std::string, std::string>> failed;  // (id, message)
  bool cli_missing = false;
  bool interrupted = false;
  bool time_limit_reached = false;
};

// Never fails.
SavedExtensionLists read_extension_lists(const stage::StagedBackup& staged);
// The file's trimmed lines (empty ones included); its problems are appended to `warnings`.
std::vector<std::string> read_extension_list_file(const platform::fs::Path& path, std::string_view label,
                                                  std::vector<std::string>& warnings);

using InstallProgress = std::function<void(const std::string&)>;
using CancelCheck = std::function<bool()>;
// Monotonic time; replaced in tests.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

ExtensionInstallReport install_vscode_extensions(const std::vector<std::string>& ids, const InstallProgress& progress,
                                                 const CancelCheck& cancel);
ExtensionInstallReport install_vscode_extensions(const std::vector<std::string>& ids, const InstallProgress& progress,
                                                 const CancelCheck& cancel, const MonotonicClock& clock);

}  // namespace carrivo::restore::apply
