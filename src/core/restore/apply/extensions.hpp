// Editor extensions of a backup: the saved VS Code and Zed lists read back from the staging folder,
// and the VS Code extensions installed again through its command line, one by one, under a time-out
// per install, a budget for all of them and the restore's cancel check.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel/cancel.hpp"
#include "core/restore/stage/stage_backup.hpp"
#include "core/runner/run_command.hpp"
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

// What the installs use of the world, replaced in tests: the monotonic clock, the search for the
// VS Code command line and the run of one program (the external-program runner).
struct InstallEnvironment {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<std::optional<platform::fs::Path>()> find_cli;
  std::function<std::expected<runner::CommandOutput, runner::RunError>(
      std::string_view program, const std::vector<std::string>& args, std::chrono::nanoseconds timeout,
      const CancelView& cancel)>
      run;
};
// The steady clock, find_vscode_cli and run_command.
InstallEnvironment default_install_environment();

// Never fails.
ExtensionInstallReport install_vscode_extensions(const std::vector<std::string>& ids, const InstallProgress& progress,
                                                 const CancelView& cancel);
ExtensionInstallReport install_vscode_extensions(const std::vector<std::string>& ids, const InstallProgress& progress,
                                                 const CancelView& cancel, const InstallEnvironment& env);

}  // namespace carrivo::restore::apply
