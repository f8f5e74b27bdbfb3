// The records of interrupted uploads inside state.json and the operations on their list.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "core/state/state.hpp"

namespace carrivo::state {

inline constexpr std::int64_t RESUME_PRUNE_AGE_SECS = 604800;
inline constexpr std::int64_t RESUME_MAX_AGE_SECS = 518400;

// The first record of this backup id (compared byte for byte), or null.
const ResumeRecord* find_resume_record(const State& state, std::string_view backup_id);
// Every record of this id goes; the others keep their order.
void remove_resume_record(State& state, std::string_view backup_id);
// Replaces the first record of the same id in place, else appends.
void store_resume_record(State& state, ResumeRecord record);
// load_state, remove_resume_record, save_state (also when nothing matched).
std::expected<void, StateError> forget_resume_record(std::string_view backup_id);
// Drops records whose file is gone (nothing returned for them) and records started more than
// RESUME_PRUNE_AGE_SECS ago (their own blobs, see `is_pending_blob`, are returned for the caller to
// remove; a path that names anything else is dropped with its record and not returned).
std::vector<std::filesystem::path> prune_resume_records(State& state);
std::vector<std::filesystem::path> prune_resume_records(State& state, std::int64_t now_unix);

// True when a record's `blob_path` names one of this program's own pending files: a regular file (not
// a link) directly inside the pending folder. A damaged or planted state file names anything it likes;
// nothing else is ever removed on its word.
bool is_pending_blob(const std::filesystem::path& blob_path);
// Removes the file when `is_pending_blob`; false when it is not one or cannot be removed.
bool remove_pending_blob(const std::filesystem::path& blob_path);

// The value of the `resume` key: a value that is no array gives an empty list and a malformed
// record is dropped; only a syntax error fails (and with it the whole state file).
json::Result<std::vector<ResumeRecord>> read_resume_list(json::Reader& r);
json::Result<ResumeRecord> read_resume_record(json::Reader& r);

// The record as written in state.json; fails with PathNotUtf8 when the blob path is not UTF-8.
std::expected<nlohmann::ordered_json, StateError> resume_record_to_json(const ResumeRecord& record);

}  // namespace carrivo::state
