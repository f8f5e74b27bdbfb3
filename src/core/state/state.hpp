// state.json: the choices remembered between runs, read and written whole, replaced by a rename.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.hpp"
#include "core/state/state_error.hpp"

namespace carrivo::state {

// The most a state file holds (a few dozen interrupted uploads of the largest size); a larger one, or
// anything but a regular file, is not read.
inline constexpr std::uint64_t kMaxStateBytes = std::uint64_t{8} << 20;

enum class ResumeKind { Create, Update };

// The server's upload session as the record keeps it (the field names are those of the wire).
struct ResumeSession {
  std::string uploadId;
  std::uint64_t gen = 0;
  std::uint64_t partSize = 0;
  std::uint64_t maxParts = 0;
  bool operator==(const ResumeSession&) const = default;
};

// One part the server accepted: its number and the etag it gave.
struct ResumePart {
  std::uint32_t n = 0;
  std::string etag;
  bool operator==(const ResumePart&) const = default;
};

// One interrupted upload; the keys of state.json come in this field order.
struct ResumeRecord {
  std::string backup_id;
  ResumeKind kind = ResumeKind::Create;
  ResumeSession session;
  std::uint64_t size = 0;
  std::filesystem::path blob_path;
  std::int64_t blob_mtime = 0;
  std::vector<ResumePart> parts;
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

std::expected<State, StateError> load_state();
std::expected<void, StateError> save_state(const State& state);

// The file's text and its reading, without the file (also for tests and fuzzing).
std::expected<std::string, StateError> serialize_state(const State& state);
// The error is the JSON reader's; load_state wraps its message with the file's path.
std::expected<State, json::Error> parse_state(std::string_view text);

}  // namespace carrivo::state
