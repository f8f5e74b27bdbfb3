/*
 * Looks up, replaces, removes and ages out the records of interrupted uploads, and converts them
 * from and to JSON. parse_state reads the list through read_resume_list and serialize_state writes
 * it through resume_record_to_json, so the records travel with the whole state file. The functions
 * that take a State leave saving to their caller; forget_resume_record loads and saves by itself.
 * Pruning deletes no file: it returns paths, and remove_pending_blob checks a path again before it
 * removes anything.
 */
#include "core/state/resume.hpp"

#include "core/state/config_dir.hpp"
#include "core/state/pending.hpp"

#include <algorithm>

#include "core/text/utf8.hpp"
#include "core/time/time.hpp"
#include "platform/fs.hpp"

namespace carrivo::state {

namespace fs = platform::fs;

// The pointer goes into state.resume, so storing, removing or pruning records can leave it
// dangling.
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

std::expected<void, StateError> forget_resume_record(std::string_view backup_id) {
  auto st = load_state();
  if (!st) return std::unexpected(st.error());
  remove_resume_record(*st, backup_id);
  // The reader has already skipped malformed records, so this save also clears them from the file.
  return save_state(*st);
}

bool is_pending_blob(const std::filesystem::path& blob_path) {
  // Normalizing is purely textual and folds "." and ".." away, so "pending/../x" is judged by its
  // real parent and refused. A path ending in a separator has no file name and is refused too.
  const std::filesystem::path p = blob_path.lexically_normal();
  if (!p.has_filename() || p.parent_path() != pending_folder().lexically_normal()) return false;
  // The entry itself is examined, not what a link points to; a link therefore has another type
  // than File and fails the test.
  auto info = fs::symlink_status(p);
  return info && info->type == fs::EntryType::File;
}

bool remove_pending_blob(const std::filesystem::path& blob_path) {
  return is_pending_blob(blob_path) && fs::remove_file(blob_path.lexically_normal());
}

std::vector<std::filesystem::path> prune_resume_records(State& state) {
  return prune_resume_records(state, time::now_unix_seconds_clamped());
}

std::vector<std::filesystem::path> prune_resume_records(State& state, std::int64_t now_unix) {
  std::vector<std::filesystem::path> stale;
  std::vector<ResumeRecord> kept;
  for (ResumeRecord& r : state.resume) {
    auto info = fs::status(r.blob_path);
    // Any failure of the status call drops the record, not only a missing file; so does a path
    // that names a folder.
    if (!info || info->type != fs::EntryType::File) continue;
    const auto started = time::parse_started_time(r.started);
    if (started) {
      // Subtracting as unsigned avoids signed overflow when a damaged record holds an extreme
      // time. A start 500 seconds in the future gives -500, which is below the limit, so the
      // record stays.
      const auto age = static_cast<std::int64_t>(static_cast<std::uint64_t>(now_unix) -
                                                 static_cast<std::uint64_t>(*started));
      // Exactly 604800 seconds is still kept; 604801 is dropped. A start time that cannot be
      // parsed skips this test, so its record stays as long as its file exists.
      if (age > RESUME_PRUNE_AGE_SECS) {
        if (is_pending_blob(r.blob_path)) stale.push_back(r.blob_path);
        continue;
      }
    }
    kept.push_back(std::move(r));
  }
  // The kept records were moved out of the old list, which must therefore be replaced as a whole.
  // Their order is unchanged.
  state.resume = std::move(kept);
  return stale;
}

namespace {

// The file keeps the last of a repeated key, as it does for the record itself.
json::Result<ResumeSession> read_resume_session(json::Reader& r) {
  using json::store;
  // The flag marks a required key. The order of the rows matters as well, because a session may
  // also be written as a plain array of its values: ["u",1,8388608,10].
  static constexpr std::array<json::Field<ResumeSession>, 4> kFields{{
      {"uploadId", true,
       [](json::Reader& in, ResumeSession& s) { return store(in.read_string(), s.uploadId); }},
      {"gen", true, [](json::Reader& in, ResumeSession& s) { return store(in.read_u64(), s.gen); }},
      {"partSize", true, [](json::Reader& in, ResumeSession& s) { return store(in.read_u64(), s.partSize); }},
      {"maxParts", true, [](json::Reader& in, ResumeSession& s) { return store(in.read_u64(), s.maxParts); }},
  }};
  return json::read_record(r, "UploadSession", kFields, json::Duplicates::LastWins);
}

json::Result<ResumePart> read_resume_part(json::Reader& r) {
  using json::store;
  static constexpr std::array<json::Field<ResumePart>, 2> kFields{{
      {"n", true, [](json::Reader& in, ResumePart& p) { return store(in.read_u32(), p.n); }},
      {"etag", true, [](json::Reader& in, ResumePart& p) { return store(in.read_string(), p.etag); }},
  }};
  return json::read_record(r, "PartRef", kFields, json::Duplicates::LastWins);
}

}  // namespace

json::Result<ResumeRecord> read_resume_record(json::Reader& r) {
  using json::Reader;
  using json::store;
  constexpr auto kLast = json::Duplicates::LastWins;
  // The array form of a record follows this order, so a row moved or inserted changes how such
  // records are read. Only part_sha256 may be missing.
  static constexpr std::array<json::Field<ResumeRecord>, 9> kFields{{
      {"backup_id", true, [](Reader& in, ResumeRecord& x) { return store(in.read_string(), x.backup_id); }},
      {"kind", true,
       [](Reader& in, ResumeRecord& x) -> json::Result<void> {
         static constexpr std::array<std::string_view, 2> kKinds{"Create", "Update"};
         auto v = json::read_variant(in, "ResumeKind", kKinds, json::Duplicates::LastWins);
         if (!v) return std::unexpected(v.error());
         // The number is the position in kKinds, so the order of the names there and this test
         // must change together.
         x.kind = *v == 0 ? ResumeKind::Create : ResumeKind::Update;
         return {};
       }},
      {"session", true,
       [](Reader& in, ResumeRecord& x) { return store(read_resume_session(in), x.session); }},
      {"size", true, [](Reader& in, ResumeRecord& x) { return store(in.read_u64(), x.size); }},
      {"blob_path", true,
       [](Reader& in, ResumeRecord& x) -> json::Result<void> {
         auto v = in.read_string();
         if (!v) return std::unexpected(v.error());
         x.blob_path = fs::path_from_utf8(*v);
         return {};
       }},
      {"blob_mtime", true, [](Reader& in, ResumeRecord& x) { return store(in.read_i64(), x.blob_mtime); }},
      {"parts", true,
       [](Reader& in, ResumeRecord& x) { return store(json::read_list(in, read_resume_part), x.parts); }},
      {"part_sha256", false,
       [](Reader& in, ResumeRecord& x) { return store(json::read_string_list(in), x.part_sha256); }},
      {"started", true, [](Reader& in, ResumeRecord& x) { return store(in.read_string(), x.started); }},
  }};
  return json::read_record(r, "ResumeRecord", kFields, kLast);
}

json::Result<std::vector<ResumeRecord>> read_resume_list(json::Reader& r) {
  // The whole value is checked for syntax first; its contents are then read leniently.
  auto raw = r.skip_value();
  if (!raw) return std::unexpected(raw.error());
  std::vector<ResumeRecord> out;
  json::Reader list(*raw);
  auto type = list.peek();
  if (!type || *type != json::Type::Array) return out;
  if (!list.begin_array()) return out;
  for (;;) {
    auto more = list.next_element();
    if (!more || !*more) break;
    // Each element is cut out as raw text before it is parsed. A record that fails halfway then
    // leaves the outer reader at the next element, and its neighbours are still read.
    auto element = list.skip_value();
    if (!element) break;
    auto record = json::parse(*element, read_resume_record);
    if (record) out.push_back(std::move(*record));
  }
  return out;
}

std::expected<nlohmann::ordered_json, StateError> resume_record_to_json(const ResumeRecord& r) {
  const std::string path = fs::path_to_utf8(r.blob_path);
  // One such path makes serialize_state fail, and save_state with it, before the temporary file is
  // created.
  if (!text::is_valid_utf8(path))
    return std::unexpected(StateError::path_not_utf8());
  nlohmann::ordered_json session;
  session["uploadId"] = r.session.uploadId;
  session["gen"] = r.session.gen;
  session["partSize"] = r.session.partSize;
  session["maxParts"] = r.session.maxParts;
  // Made an array explicitly: a default value would be written as null, not [], when there are no
  // parts.
  nlohmann::ordered_json parts = nlohmann::ordered_json::array();
  for (const ResumePart& p : r.parts) {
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
