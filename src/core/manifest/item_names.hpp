// The names of a backup's items. Each kind of item is told apart by its prefix alone, so these are
// the one spelling that the backup writes and the restore reads: a folder item has a top-level name
// of its own, the rest "configs/<group>", "history/<tool>", "repos/<name>" (a repository's record)
// and "repos-files/<name>" (its files, without a record).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace carrivo::manifest {

inline constexpr std::string_view kConfigsPrefix = "configs/";
inline constexpr std::string_view kHistoryPrefix = "history/";
inline constexpr std::string_view kRepoPrefix = "repos/";
inline constexpr std::string_view kRepoFilesPrefix = "repos-files/";
// The editors' extension lists: a configs item that no configuration group owns.
inline constexpr std::string_view kExtensionListsItem = "configs/extensions";

inline std::string config_item(std::string_view group) { return std::string(kConfigsPrefix).append(group); }
inline std::string history_item(std::string_view tool) { return std::string(kHistoryPrefix).append(tool); }
inline std::string repo_item(std::string_view name) { return std::string(kRepoPrefix).append(name); }
inline std::string repo_files_item(std::string_view name) { return std::string(kRepoFilesPrefix).append(name); }

// A repository's record or its files without one.
inline bool is_repo_item(std::string_view item_name) {
  return item_name.starts_with(kRepoPrefix) || item_name.starts_with(kRepoFilesPrefix);
}

namespace item_names_detail {
inline std::optional<std::string_view> after(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  return name.substr(prefix.size());
}
}  // namespace item_names_detail

// Each gives what follows its prefix (possibly nothing), and nothing for an item of another kind.
// The group of a "configs/<group>" item ("extensions" for the extension lists).
inline std::optional<std::string_view> config_group_of(std::string_view item_name) {
  return item_names_detail::after(item_name, kConfigsPrefix);
}
// The tool of a "history/<tool>" item.
inline std::optional<std::string_view> history_tool_of(std::string_view item_name) {
  return item_names_detail::after(item_name, kHistoryPrefix);
}
// The repository name of a "repos/<name>" item.
inline std::optional<std::string_view> repo_name_of(std::string_view item_name) {
  return item_names_detail::after(item_name, kRepoPrefix);
}

}  // namespace carrivo::manifest
