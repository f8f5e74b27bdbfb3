#include "core/state/resume.hpp"

#include <algorithm>

#include "core/state/time.hpp"
#include "core/state/utf8.hpp"
#include "platform/fs.hpp"

namespace carrivo::state {

namespace fs = platform::fs;

const ResumeRecord* find_resume_record(const State& state, std::string_view backup_id) {
  for (const ResumeRecord& r : state.resume)
    if (r.backup_id == backup_id) return &r;
  return nullptr;
}

void remove_resume_record(State& state, std::string_view backup_id) {
  std::erase_if(state.resume, [&](const ResumeRecord& r) { return r.backup_id == backup_id; });
}

void store_resume_record(State& state, ResumeRecord record) {
  for (ResumeRecord& r : state.resume) {
    if (r.backup_id == record.backup_id) {
      r = std::move(record);
      return;
    }
  }
  state.resume.push_back(std::move(record));
}

std::expected<void, CoreError> forget_resume_record(std::string_view backup_id) {
  auto st = load_state();
  if (!st) return std::unexpected(st.error());
  remove_resume_record(*st, backup_id);
  return save_state(*st);
}

std::vector<std::filesystem::path> prune_resume_records(State& state) {
  return prune_resume_records(state, now_unix_seconds_clamped());
}

std::vector<std::filesystem::path> prune_resume_records(State& state, std::int64_t now_unix) {
  std::vector<std::filesystem::path> stale;
  std::vector<ResumeRecord> kept;
  for (ResumeRecord& r : state.resume) {
    auto info = fs::status(r.blob_path);
    if (!info || info->type != fs::EntryType::File) continue;
    const auto started = parse_started_time(r.started);
    if (started) {
      const auto age = static_cast<std::int64_t>(static_cast<std::uint64_t>(now_unix) -
                                                 static_cast<std::uint64_t>(*started));
      if (age > RESUME_PRUNE_AGE_SECS) {
        stale.push_back(r.blob_path);
        continue;
      }
    }
    kept.push_back(std::move(r));
  }
  state.resume = std::move(kept);
  return stale;
}

std::expected<nlohmann::ordered_json, std::string> resume_record_to_json(const ResumeRecord& r) {
  const std::string path = fs::path_to_utf8(r.blob_path);
  if (!is_valid_utf8(path)) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  nlohmann::ordered_json session;
  session["uploadId"] = r.session.uploadId;
  session["gen"] = r.session.gen;
  session["partSize"] = r.session.partSize;
  session["maxParts"] = r.session.maxParts;
  nlohmann::ordered_json parts = nlohmann::ordered_json::array();
  for (const client::PartRef& p : r.parts) {
    nlohmann::ordered_json o;
    o["n"] = p.n;
    o["etag"] = p.etag;
    parts.push_back(std::move(o));
  }
  nlohmann::ordered_json j;
  j["backup_id"] = r.backup_id;
  j["kind"] = r.kind == ResumeKind::Update ? "Update" : "Create";
  j["session"] = std::move(session);
  j["size"] = r.size;
  j["blob_path"] = path;
  j["blob_mtime"] = r.blob_mtime;
  j["parts"] = std::move(parts);
  j["part_sha256"] = r.part_sha256;
  j["started"] = r.started;
  return j;
}

}  // namespace carrivo::state
