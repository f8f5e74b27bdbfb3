// Instruction and settings files of coding agents inside a project folder (CLAUDE.md, AGENTS.md,
// .claude/, .cursor/rules/ and the like): a bounded walk that finds them so that the review list
// and the list command can show what each folder carries. Nothing is stored from here; the files
// travel with their folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pack/folder_listings.hpp"
#include "platform/fs.hpp"

namespace carrivo::discover {

inline constexpr std::size_t kAgentFileCap = 5000;
inline constexpr std::uint64_t kAgentByteCap = 52428800;

struct AgentFiles {
  platform::fs::Path root;
  std::vector<std::string> files;  // '/'-separated, relative to root, sorted by bytes, unique
  std::vector<std::string> notes;  // what was left out or where the search stopped
  std::uint64_t bytes = 0;
};

// Never fails: what cannot be read is passed over. A folder whose listing an earlier walk kept in
// `kept` is not listed again (the listing stays kept).
AgentFiles find_agent_files(const platform::fs::Path& root, const pack::FolderListings* kept = nullptr);
// "agent files: none", or "agent files: N (a, b, c, d ...)".
std::string agent_files_summary(const AgentFiles& found);
std::optional<std::string> match_agent_pattern(std::string_view path);
std::optional<std::string> match_agent_path(std::string_view path);
bool is_skipped_dir_name(std::string_view name);

}  // namespace carrivo::discover
