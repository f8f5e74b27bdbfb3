// state.json: the choices remembered between runs, read and written whole, replaced by a rename.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/client/messages.hpp"
#include "core/state/core_error.hpp"

namespace carrivo::state {

enum class ResumeKind { Create, Update };

// One interrupted upload; the keys of state.json come in this field order.
struct ResumeRecord {
  std::string backup_id;
  ResumeKind kind = ResumeKind::Create;
  client::UploadSession session;
  std::uint64_t size = 0;
  std::filesystem::path blob_path;
  std::int64_t blob_mtime = 0;
  std::vector<client::PartRef> parts;
  std::vector<std::string> part_sha256;
  std::string started;
  bool operator==(const ResumeRecord&) const = default;
};

struct State {
  std::vector<std::string> folders;
  std::optional<std::string> last_backup;
  std::optional<std::string> last_restore;
  std::vector<ResumeRecord> resume;
  std::vector<std::string> excluded;
  bool operator==(const State&) const = default;
};

// config_dir()/state.json.
std::filesystem::path state_path();

std::expected<State, CoreError> load_state();
std::expected<void, CoreError> save_state(const State& state);

// The file's text and its reading, without the file (also for tests and fuzzing).
std::expected<std::string, CoreError> serialize_state(const State& state);
// The error text is the JSON reader's; load_state wraps it with the file's path.
std::expected<State, std::string> parse_state(std::string_view text);

}  // namespace carrivo::state
