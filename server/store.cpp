/*
 * Keeps backups and upload sessions as folders under the data directory, each described by a JSON
 * record that is replaced as a whole. An upload starts with create or update, sends its parts
 * through put_part into one session file, and ends with complete, which links that file into the
 * backup's folder and then writes the backup's record. A mutex per backup id guards the records,
 * and methods ending in _locked expect the caller to hold it. Expiry is enforced when a record is
 * loaded for a request, and open clears what a crash left before requests are served.
 */
#include "store.hpp"

#include <algorithm>
#include <iostream>
#include <system_error>

#include <nlohmann/json.hpp>

namespace carrivo::server {

namespace {

using json = nlohmann::json;

ApiError unauthorized() { return ApiError{401, "unauthorized", "missing or wrong bearer token"}; }
// Malformed ids, missing sessions, expired ones and those of another backup all get this same
// answer.
ApiError session_gone() { return not_found("no such upload session"); }
ApiError bad_part(std::string message) { return ApiError{400, "bad_part", std::move(message)}; }

// The keys must match those parse_backup reads. It requires each of them, so a newly added key has
// to be optional there or existing records would count as damaged.
json backup_json(const Backup& b) {
  return json{{"id", b.id},   {"verifier", b.verifier}, {"version", b.version}, {"size", b.size},
              {"gen", b.gen}, {"created", b.created},   {"updated", b.updated}, {"last_used", b.last_used}};
}

// "committing" names the version a complete is about to store and is empty before that.
// "completedParts" keeps the accepted list, so that a repeated complete can be compared with the
// first.
json session_json(const Session& s) {
  json parts = json::array();
  for (const PartRef& p : s.completed_parts) parts.push_back(json{{"n", p.n}, {"etag", p.etag}});
  return json{{"uploadId", s.upload_id},
              {"backupId", s.backup_id},
              {"update", s.update},
              {"verifier", s.verifier},
              {"size", s.size},
              {"gen", s.gen},
              {"started", s.started},
              {"completed", s.completed},
              {"completedCreated", s.completed_created},
              {"completedParts", parts},
              {"committing", s.committing}};
}

// Reads a record this server wrote; a damaged one is a storage fault, not a missing backup.
template <class T, class F>
Result<T> parse_record(const Result<std::string>& text, F&& fill) {
  // A read error passes through unchanged, so callers can still tell a missing record (404) from
  // one that cannot be read.
  if (!text) return std::unexpected(text.error());
  try {
    T out;
    fill(json::parse(*text), out);
    return out;
  } catch (const json::exception&) {
    // Bad syntax, a missing key and a value of the wrong type all arrive here, since the library
    // derives its exceptions from this one class.
    return std::unexpected(storage_error("damaged record"));
  }
}

Result<Backup> parse_backup(const Result<std::string>& text) {
  return parse_record<Backup>(text, [](const json& j, Backup& r) {
    r.id = j.at("id").get<std::string>();
    r.verifier = j.at("verifier").get<std::string>();
    r.version = j.at("version").get<std::string>();
    r.size = j.at("size").get<std::uint64_t>();
    r.gen = j.at("gen").get<std::uint64_t>();
    r.created = j.at("created").get<std::int64_t>();
    r.updated = j.at("updated").get<std::int64_t>();
    r.last_used = j.at("last_used").get<std::int64_t>();
  });
}

Result<Session> parse_session(const Result<std::string>& text) {
  return parse_record<Session>(text, [](const json& j, Session& r) {
    r.upload_id = j.at("uploadId").get<std::string>();
    r.backup_id = j.at("backupId").get<std::string>();
    r.update = j.at("update").get<bool>();
    r.verifier = j.at("verifier").get<std::string>();
    r.size = j.at("size").get<std::uint64_t>();
    r.gen = j.at("gen").get<std::uint64_t>();
    r.started = j.at("started").get<std::int64_t>();
    r.completed = j.at("completed").get<bool>();
    r.completed_created = j.at("completedCreated").get<std::int64_t>();
    if (auto it = j.find("committing"); it != j.end()) r.committing = it->get<std::string>();
    // Records of sessions completed before the list was kept have none.
    if (auto it = j.find("completedParts"); it != j.end()) {
      for (const json& p : it->get_ref<const json::array_t&>()) {
        r.completed_parts.push_back(PartRef{p.at("n").get<std::uint64_t>(), p.at("etag").get<std::string>()});
      }
    }
  });
}

// For clean-up where a leftover does no harm: a missing file is no error, and a failure is dropped
// without an exception.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Looks at the entry itself and does not follow links, so a symbolic link to a folder is not taken
// for one and the sweeps leave it alone.
bool is_real_folder(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

// Collects the names before anything is done with them, so callers can delete entries while they
// loop. A folder that is missing or cannot be read gives an empty or shorter list, not an error.
std::vector<fs::path> entries_of(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  return out;
}

// Used only by the start-up pass: while requests are served, a temporary file may belong to a
// write still in progress.
void sweep_temp_files(const fs::path& dir) {
  for (const fs::path& f : entries_of(dir)) {
    if (is_temp_name(f)) remove_quietly(f);
  }
}

void report(const std::string& text) { std::cerr << "carrivo-server: " << text << "\n"; }

}  // namespace

// With parts of 8 MiB, 20 MiB gives 2 + 1 = 3 parts, 16 MiB gives 2 and an empty backup 0. Adding
// the remainder as a separate part avoids the overflow that rounding up by addition could cause.
std::uint64_t part_count(std::uint64_t size) { return size / kPartSize + (size % kPartSize ? 1 : 0); }

// Parts are numbered from 1, and n must already be known to lie within part_count, or the unsigned
// subtraction wraps. For 20 MiB, part 3 gets min(8, 20 - 16) = 4 MiB.
std::uint64_t part_length(std::uint64_t size, std::uint64_t n) {
  return std::min(kPartSize, size - (n - 1) * kPartSize);
}

Store::Store(fs::path data_dir, Clock& clock) : dir_(std::move(data_dir)), clock_(clock) {}

// Must run before requests are served. A folder without a record could otherwise belong to a
// complete in progress, and it is removed here without the backup's lock.
Result<void> Store::open() {
  for (const char* sub : {"backups", "uploads"}) {
    if (auto r = make_folder(dir_ / sub); !r) {
      return std::unexpected(storage_error("cannot create the data folder: " + r.error().message));
    }
  }
  for (const fs::path& d : entries_of(dir_ / "backups")) {
    const std::string name = d.filename().string();
    // Only what this server made is its to clear; anything else in the folder stays.
    if (!is_backup_id(name) || !is_real_folder(d)) continue;
    sweep_temp_files(d);
    // Only a 404 shows that the record is absent. Any other read error goes on to parse_backup and
    // is reported, so a disk that fails to read does not cost a backup its files.
    const auto text = read_small_file(d / "backup.json");
    if (!text && text.error().status == 404) {
      // The record lands last on a complete and goes first on a delete: without it nothing here
      // was ever acknowledged as stored, or its delete was.
      remove_durably(d);
      continue;
    }
    auto b = parse_backup(text);
    if (!b) {
      report("backups/" + name + "/backup.json cannot be read (" + b.error().message +
             "); it is left as it is and the backup answers 500");
      continue;
    }
    // Takes versions whose complete never reached the record, and old ones whose removal was
    // refused earlier.
    sweep_old_blobs(name, b->version);
  }
  sweep_expired_sessions(true);
  return {};
}

// The start-up pass ignores the time limit and also clears temporary files and folders without a
// record. Later passes remove only expired sessions.
void Store::sweep_expired_sessions(bool at_start) {
  const std::int64_t now = clock_.now();
  if (!at_start) {
    const std::int64_t last = last_sweep_.load();
    // At most about one pass a minute: after a pass at 1000, a call at 1059 returns and one at
    // 1060 sweeps. A clock set back to 900 sweeps too. INT64_MIN is tested first because
    // subtracting it would overflow.
    if (last != INT64_MIN && now >= last && now - last < 60) return;
  }
  // Stored before the walk, so requests arriving during a long pass do not start another.
  last_sweep_.store(now);
  for (const fs::path& d : entries_of(dir_ / "uploads")) {
    const std::string name = d.filename().string();
    if (!is_lower_hex(name, 32) || !is_real_folder(d)) continue;
    const auto text = read_small_file(d / "session.json");
    // While requests are served, a folder without a record may be one that open_session is still
    // filling, so only the start-up pass may remove it.
    if (!text && text.error().status == 404) {
      // A session is answered only once its record has landed.
      if (at_start) remove_durably(d);
      continue;
    }
    auto s = parse_session(text);
    if (!s) {
      if (at_start) {
        report("uploads/" + name + "/session.json cannot be read (" + s.error().message +
               "); it is left as it is");
      }
      continue;
    }
    if (now >= s->started + kSessionLifetimeSecs) {
      // Under the backup's lock, so that no part of this session is being stored meanwhile.
      std::lock_guard g(lock_for(s->backup_id));
      // The first read was made without the lock, as the record itself names the backup whose lock
      // is needed. The session may have changed or gone since, so the decision is taken again from
      // a fresh read.
      auto again = parse_session(read_small_file(d / "session.json"));
      if (again && now >= again->started + kSessionLifetimeSecs) remove_durably(d);
      continue;
    }
    if (at_start) sweep_temp_files(d);
  }
}

// The mutexes live on the heap, so the returned reference stays valid when the map grows. The
// map's own lock is released on return, before the caller locks the result, so waiting for one
// backup does not hold up the others. Removing an entry could leave two threads with different
// mutexes for one id.
std::mutex& Store::lock_for(const std::string& id) {
  std::lock_guard g(locks_mutex_);
  auto& m = locks_[id];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

fs::path Store::backup_dir(const std::string& id) const { return dir_ / "backups" / id; }

fs::path Store::session_dir(const std::string& upload_id) const { return dir_ / "uploads" / upload_id; }

Result<Backup> Store::load_backup_locked(const std::string& id) {
  auto b = parse_backup(read_small_file(backup_dir(id) / "backup.json"));
  if (!b) return b;
  // An expired backup is deleted on the first load that notices it and then counts as not found,
  // which lets create use the id again. Reading does not extend the lifetime; touch and a
  // completed upload do.
  if (clock_.now() >= b->last_used + kBackupLifetimeSecs) {
    drop_backup_files(id);
    return std::unexpected(not_found("the backup has expired"));
  }
  return b;
}

Result<void> Store::save_backup(const Backup& b) {
  return write_atomic(backup_dir(b.id) / "backup.json", backup_json(b).dump());
}

Result<Session> Store::load_session_locked(const std::string& id, const std::string& upload_id) {
  // The id becomes part of a path, so its form is checked first: 32 lowercase hex digits leave no
  // room for separators or dots.
  if (!is_lower_hex(upload_id, 32)) return std::unexpected(session_gone());
  auto s = parse_session(read_small_file(session_dir(upload_id) / "session.json"));
  if (!s) {
    if (s.error().status == 404) return std::unexpected(session_gone());
    return s;
  }
  // Tested before the expiry below: the caller holds the lock of this id only, and must not remove
  // a session guarded by another one.
  if (s->backup_id != id) return std::unexpected(session_gone());
  if (clock_.now() >= s->started + kSessionLifetimeSecs) {
    remove_durably(session_dir(upload_id));
    return std::unexpected(session_gone());
  }
  return s;
}

Result<void> Store::save_session(const Session& s) {
  return write_atomic(session_dir(s.upload_id) / "session.json", session_json(s).dump());
}

// The caller holds the backup's lock. The record is written last, so a failure or crash before it
// leaves a folder that the next start-up pass removes.
Result<Session> Store::open_session(const std::string& id, bool update, std::string verifier,
                                    std::uint64_t size, std::uint64_t gen) {
  Session s;
  // 16 random bytes give the 32 hex digits that the id checks and the sweep expect.
  s.upload_id = random_hex(16);
  s.backup_id = id;
  s.update = update;
  s.verifier = std::move(verifier);
  s.size = size;
  s.gen = gen;
  s.started = clock_.now();
  if (!make_folder(session_dir(s.upload_id))) return std::unexpected(storage_error("cannot create an upload session"));
  // The session's file, empty for now; the session record's rename below flushes its folder.
  auto data = DurableFile::create(session_dir(s.upload_id) / "data");
  if (!(data && data->finish())) return std::unexpected(storage_error("cannot create an upload session"));
  if (auto r = save_session(s); !r) return std::unexpected(r.error());
  return s;
}

// Maps each part number to its mark, an empty file whose name holds the facts: "3.<hash>.part" has
// the stem "3.<hash>", and the text before the first dot gives 3.
std::map<std::uint64_t, fs::path> Store::part_files(const std::string& upload_id) const {
  std::map<std::uint64_t, fs::path> out;
  for (const fs::path& f : entries_of(session_dir(upload_id))) {
    if (f.extension() != ".part") continue;
    const std::string stem = f.stem().string();  // "<n>.<sha256>"
    const auto dot = stem.find('.');
    if (dot == std::string::npos || dot == 0) continue;
    // A prefix that is no number, or one too large for the type, makes stoull throw; such a file
    // is passed over.
    try {
      out[std::stoull(stem.substr(0, dot))] = f;
    } catch (const std::exception&) {
    }
  }
  return out;
}

// The caller holds the backup's lock. If a crash comes after the record is gone, open finds a
// folder without one and removes the rest.
void Store::drop_backup_files(const std::string& id) {
  // The record goes first: once it is gone the backup no longer exists, whatever is left behind.
  remove_quietly(backup_dir(id) / "backup.json");
  (void)platform::fs::sync_dir(backup_dir(id));
  remove_durably(backup_dir(id));
}

void Store::sweep_old_blobs(const std::string& id, const std::string& keep_version) {
  // A file still being read elsewhere may refuse removal (Windows); a later sweep takes it.
  for (const fs::path& f : entries_of(backup_dir(id))) {
    // A version holds no dot, so the stem of its file is the whole version and can be compared
    // directly.
    if (f.extension() == ".blob" && f.stem().string() != keep_version) remove_quietly(f);
  }
}

// Even this lookup can delete files, because loading drops a backup that has expired.
Result<Backup> Store::meta(const std::string& id) {
  std::lock_guard g(lock_for(id));
  return load_backup_locked(id);
}

Result<Session> Store::create(const std::string& id, std::uint64_t size, const std::string& verifier) {
  // Abandoned parts would otherwise stay for good, and on a full disk keep new uploads failing.
  sweep_expired_sessions();
  std::lock_guard g(lock_for(id));
  auto existing = load_backup_locked(id);
  if (existing) return std::unexpected(ApiError{409, "exists", "a backup with this id already exists"});
  // Only "not found" lets a create go on. A damaged record must not be taken for a free id.
  if (existing.error().status != 404) return std::unexpected(existing.error());
  // Nothing reserves the id, so several creates may have sessions open at once. The first to
  // complete wins, as check_completion_locked looks for a backup again.
  return open_session(id, false, verifier, size, 1);
}

Result<Session> Store::update(const std::string& id, std::string_view authorization, std::uint64_t size) {
  // Has to come before the lock: the sweep locks the backups of expired sessions, this one
  // possibly among them, and a std::mutex cannot be taken twice by one thread.
  sweep_expired_sessions();
  std::lock_guard g(lock_for(id));
  auto b = load_backup_locked(id);
  if (!b) return std::unexpected(b.error());
  if (!token_matches(authorization, b->verifier)) return std::unexpected(unauthorized());
  // The verifier stays empty because an update is checked against the backup's current record. The
  // generation, one above the present one, later shows whether the backup changed in between.
  return open_session(id, true, "", size, b->gen + 1);
}

// Gives one thread at a time the right to upload a given part of a session. Bodies are written
// without the backup's lock, so two uploads of the same part would mix their bytes in one range;
// different parts have separate ranges and may run side by side.
class Store::PartClaim {
 public:
  PartClaim(Store& store, const std::string& upload_id, std::uint64_t n) : store_(store), key_(upload_id, n) {
    std::unique_lock g(store_.claims_mutex_);
    store_.claims_freed_.wait(g, [&] { return !store_.claimed_.contains(key_); });
    store_.claimed_.insert(key_);
  }
  ~PartClaim() {
    {
      std::lock_guard g(store_.claims_mutex_);
      store_.claimed_.erase(key_);
    }
    // Waiters may want different parts. Waking just one could pick a thread whose part is still
    // claimed and leave the right one asleep.
    store_.claims_freed_.notify_all();
  }
  PartClaim(const PartClaim&) = delete;
  PartClaim& operator=(const PartClaim&) = delete;

 private:
  Store& store_;
  std::pair<std::string, std::uint64_t> key_;
};

Result<std::string> Store::put_part(const std::string& id, std::string_view authorization,
                                    const std::string& upload_id, std::uint64_t n, std::uint64_t length,
                                    const BodyReader& body) {
  // Checks first, under the lock; the body then streams into the session's file without it.
  auto check = [&]() -> Result<Session> {
    // Runs twice, before the body and again before the mark is made, each time with the lock held:
    // the session can expire, complete or lose its backup while the body streams.
    auto s = load_session_locked(id, upload_id);
    if (!s) return s;
    std::string verifier = s->verifier;
    if (s->update) {
      auto b = load_backup_locked(id);
      if (!b) return std::unexpected(b.error());
      verifier = b->verifier;
    }
    if (!token_matches(authorization, verifier)) return std::unexpected(unauthorized());
    if (s->completed) return std::unexpected(ApiError{409, "upload_state", "the upload is already complete"});
    // Once a complete began, the session's file may be the stored version too (a crash can come
    // between the record of the backup and that of the session): it is never written again.
    if (!s->committing.empty()) {
      return std::unexpected(ApiError{409, "upload_state", "the upload is being completed"});
    }
    return s;
  };
  // Taken before the backup's lock and kept until return. Waiting for a claim with that lock held
  // would deadlock with the claim's owner, which needs the lock to finish.
  PartClaim claim(*this, upload_id, n);
  Result<Session> s = [&]() -> Result<Session> {
    std::lock_guard g(lock_for(id));
    auto r = check();
    if (!r) return r;
    // The range comes first because part_length relies on it. A 20 MiB session accepts parts 1 to
    // 3, and part 3 must be exactly 4 MiB.
    if (n == 0 || n > part_count(r->size)) return std::unexpected(bad_part("part number out of range"));
    if (length != part_length(r->size, n)) {
      return std::unexpected(bad_part("part length differs from the session's part size"));
    }
    // A repeated part replaces the earlier upload of the same number: the earlier mark goes, for
    // good, before its bytes are written over.
    const auto marks = part_files(upload_id);
    if (auto old = marks.find(n); old != marks.end()) {
      std::error_code ec;
      fs::remove(old->second, ec);
      if (ec || !platform::fs::sync_dir(session_dir(upload_id))) {
        return std::unexpected(storage_error("cannot store the part"));
      }
    }
    return r;
  }();
  if (!s) return std::unexpected(s.error());

  Sha256 sha;
  std::uint64_t received = 0;
  {
    // Each part has a fixed place, so parts may arrive in any order; part 3 starts at 2 * 8 = 16
    // MiB.
    auto out = DurableFile::open_at(session_dir(upload_id) / "data", (n - 1) * kPartSize);
    if (!out) return std::unexpected(storage_error("cannot store the part"));
    bool stored = true;
    const bool ok = body([&](const char* data, std::size_t len) {
      received += len;
      // Tested before writing, since surplus bytes would land in the range of the next part.
      if (received > length) return false;
      sha.update(data, len);
      stored = out->write(data, len);
      return stored;
    });
    const bool whole = ok && received == length;
    // The mark carries the part's hash: it must not be made before the part's bytes last.
    if (!whole || !out->finish()) {
      // Tells a disk failure from a bad body: a failed write, or a complete body that could not be
      // flushed, is a storage error, while a body that is too short or too long is the client's
      // and gets 400.
      if (!stored || whole) return std::unexpected(storage_error("cannot store the part"));
      return std::unexpected(bad_part("part body length differs from its Content-Length"));
    }
  }
  const std::string digest = sha.hex_digest();
  std::lock_guard g(lock_for(id));
  if (auto again = check(); !again) return std::unexpected(again.error());
  // An empty file: the flush of its folder is all it takes to last.
  auto mark = platform::fs::File::open(session_dir(upload_id) / (std::to_string(n) + "." + digest + ".part"),
                                       platform::fs::OpenMode::CreateNew);
  if (!mark || !mark->close() || !platform::fs::sync_dir(session_dir(upload_id))) {
    return std::unexpected(storage_error("cannot store the part"));
  }
  // The ETag is the quoted hash. complete rebuilds it from the mark's name, so both places must
  // use the same form.
  return "\"" + digest + "\"";
}

// Decides which of three cases a complete is: a repeat of one already recorded, one whose version
// was stored but whose session was not closed, or a new one. It writes no record; the returned
// plan tells complete what to do.
Result<Store::CompletionPlan> Store::check_completion_locked(const std::string& id,
                                                            std::string_view authorization,
                                                            const std::string& upload_id, std::uint64_t gen,
                                                            const std::vector<PartRef>& parts) {
  auto s = load_session_locked(id, upload_id);
  if (!s) return std::unexpected(s.error());
  std::optional<Backup> current;
  if (s->update || s->completed || !s->committing.empty()) {
    auto b = load_backup_locked(id);
    // A missing backup is no error yet, as its meaning depends on the kind of session. Any other
    // failure stops here.
    if (!b && b.error().status != 404) return std::unexpected(b.error());
    if (b) current = *b;
  }
  const std::string& verifier = s->update && current ? current->verifier : s->verifier;
  // Past this line an update that is not yet completed has a current backup, which the generation
  // test below dereferences.
  if (s->update && !current && !s->completed) return std::unexpected(not_found());
  if (!token_matches(authorization, verifier)) return std::unexpected(unauthorized());
  if (gen != s->gen) return std::unexpected(ApiError{409, "upload_state", "gen differs from the session's"});
  if (s->completed) {
    // The same answer again only for the same request: its first reply was lost.
    if (parts != s->completed_parts) {
      return std::unexpected(
          ApiError{400, "invalid_parts", "the parts differ from those of the completed upload"});
    }
    return CompletionPlan{*s, {}, std::nullopt};
  }
  // A complete that stored its version while a crash took the session's own record: the stored
  // version is this session's, and a repeated complete gets the answer its first reply carried.
  const bool landed = !s->committing.empty() && current && current->version == s->committing;
  // An update begun at generation 4 carries 5, and 4 + 1 matches. If another update completed
  // first, the backup is at 5 and 5 + 1 does not. A landed version already has the session's
  // generation, so it is exempt.
  if (s->update && !landed && current->gen + 1 != s->gen) {
    return std::unexpected(ApiError{409, "upload_state", "the backup changed since this upload began"});
  }
  if (!s->update && !landed) {
    auto b = load_backup_locked(id);
    if (b) return std::unexpected(ApiError{409, "exists", "a backup with this id already exists"});
    if (b.error().status != 404) return std::unexpected(b.error());
  }
  const std::uint64_t count = part_count(s->size);
  if (parts.size() != count) {
    return std::unexpected(ApiError{400, "invalid_parts", "the parts do not cover the declared size"});
  }
  auto files = part_files(upload_id);
  std::vector<fs::path> marks;
  for (std::uint64_t i = 0; i < count; ++i) {
    const PartRef& p = parts[i];
    auto f = files.find(i + 1);
    const std::string stem = f == files.end() ? "" : f->second.stem().string();
    // "3.ab12" gives "ab12" in quotes. Without a mark the stem is empty, and npos + 1 wraps to 0,
    // so substr stays in range; the test below then rejects the part.
    const std::string etag = "\"" + stem.substr(stem.find('.') + 1) + "\"";
    // The list must name the parts in order from 1, without gaps or repeats.
    if (p.n != i + 1 || f == files.end() || p.etag != etag) {
      return std::unexpected(
          ApiError{400, "invalid_parts", "part " + std::to_string(i + 1) + " is missing or its etag differs"});
    }
    marks.push_back(f->second);
  }
  // Every part is marked, so the file holds them all; anything else is damage on the disk.
  const auto data = platform::fs::status(session_dir(upload_id) / "data");
  if (!data || data->size != s->size) return std::unexpected(storage_error("the upload's file is damaged"));
  return CompletionPlan{*s, std::move(marks), landed ? current : std::nullopt};
}

Result<CompleteInfo> Store::commit_completion_locked(const std::string& id, const CompletionPlan& plan) {
  Session s = plan.session;
  const std::int64_t now = clock_.now();
  Backup b;
  // An update starts from the current record, which keeps the id, verifier and creation time; a
  // create fills them from the session.
  if (s.update) {
    auto cur = load_backup_locked(id);
    if (!cur) return std::unexpected(cur.error());
    b = *cur;
  } else {
    b.id = id;
    b.verifier = s.verifier;
    b.created = now;
  }
  // Generation 5 gives "g5-" and 16 hex digits. The random end keeps a second attempt at the same
  // generation from meeting a file left by the first.
  b.version = "g" + std::to_string(s.gen) + "-" + random_hex(8);
  b.size = s.size;
  b.gen = s.gen;
  b.updated = now;
  b.last_used = now;
  // The session's file becomes the stored version under a second name, and loses its first only
  // once the session is recorded as complete: until then a crash leaves the session whole, and the
  // start-up sweep takes the second name (a version no record names).
  const fs::path data = session_dir(s.upload_id) / "data";
  const fs::path blob = backup_dir(id) / (b.version + ".blob");
  std::error_code ec;
  if (!make_folder(backup_dir(id))) return std::unexpected(storage_error("cannot assemble the backup"));
  // Saved before the link exists. From then on put_part refuses to write, as both names share the
  // same bytes, and after a crash a repeated complete can recognise the stored version as its own.
  s.committing = b.version;
  if (auto r = save_session(s); !r) return std::unexpected(r.error());
  fs::create_hard_link(data, blob, ec);
  // The new name must last before a record refers to it, or a crash could leave a record without
  // its file.
  if (ec || !platform::fs::sync_dir(backup_dir(id))) {
    // Removes only the second name. The bytes remain in the session, so the complete can be tried
    // again.
    remove_quietly(blob);
    return std::unexpected(storage_error("cannot assemble the backup"));
  }
  // The record's rename is the moment the new version becomes the stored one.
  if (auto r = save_backup(b); !r) {
    remove_quietly(blob);
    return std::unexpected(r.error());
  }
  finish_session_locked(std::move(s), b.created, plan.marks);
  sweep_old_blobs(id, b.version);
  return CompleteInfo{b.size, b.created, b.gen};
}

void Store::finish_session_locked(Session s, std::int64_t created, const std::vector<fs::path>& marks) {
  s.completed = true;
  s.completed_created = created;
  // The session's file and marks go only once the session is recorded as complete.
  if (!save_session(s)) return;
  // The stored version has its own name for the same bytes, so removing this one does not touch
  // it.
  remove_quietly(session_dir(s.upload_id) / "data");
  for (const fs::path& f : marks) remove_quietly(f);
}

Result<CompleteInfo> Store::complete(const std::string& id, std::string_view authorization,
                                     const std::string& upload_id, std::uint64_t gen,
                                     const std::vector<PartRef>& parts) {
  std::lock_guard g(lock_for(id));
  auto plan = check_completion_locked(id, authorization, upload_id, gen, parts);
  if (!plan) return std::unexpected(plan.error());
  // Answered from the session's record, so the reply stays the same even if a later update has
  // changed the backup.
  if (plan->session.completed) {
    return CompleteInfo{plan->session.size, plan->session.completed_created, plan->session.gen};
  }
  // Set before either path saves the session, so that a later repeat has a list to be compared
  // with.
  plan->session.completed_parts = parts;
  if (plan->landed) {
    finish_session_locked(std::move(plan->session), plan->landed->created, plan->marks);
    return CompleteInfo{plan->landed->size, plan->landed->created, plan->landed->gen};
  }
  return commit_completion_locked(id, *plan);
}

Result<void> Store::touch(const std::string& id, std::string_view authorization) {
  std::lock_guard g(lock_for(id));
  auto b = load_backup_locked(id);
  if (!b) return std::unexpected(b.error());
  if (!token_matches(authorization, b->verifier)) return std::unexpected(unauthorized());
  // Restarts the lifetime from now. The version and generation stay, so uploads in progress are
  // not disturbed.
  b->last_used = clock_.now();
  return save_backup(*b);
}

Result<void> Store::remove(const std::string& id, std::string_view authorization, bool keep) {
  std::lock_guard g(lock_for(id));
  auto b = load_backup_locked(id);
  if (!b) return std::unexpected(b.error());
  if (!token_matches(authorization, b->verifier)) return std::unexpected(unauthorized());
  // With keep, the checks and the answer are those of a real delete, but the files stay.
  if (!keep) drop_backup_files(id);
  return {};
}

Result<OpenedBlob> Store::open_blob(const std::string& id) {
  std::lock_guard g(lock_for(id));
  auto b = load_backup_locked(id);
  if (!b) return std::unexpected(b.error());
  // Opened under the lock, so the file belongs to the record returned with it. The caller reads on
  // after the lock is released and shares ownership of the stream.
  auto file = std::make_shared<std::ifstream>(backup_dir(id) / (b->version + ".blob"), std::ios::binary);
  if (!*file) return std::unexpected(storage_error("the stored file is missing"));
  return OpenedBlob{*b, std::move(file)};
}

Result<void> Store::replace_blob(const std::string& id, std::optional<std::uint64_t> size) {
  std::lock_guard g(lock_for(id));
  auto b = load_backup_locked(id);
  if (!b) return std::unexpected(b.error());
  const fs::path from = backup_dir(id) / (b->version + ".blob");
  const fs::path tmp = temp_name(backup_dir(id));
  std::error_code ec;
  // The copy is made under a temporary name and renamed when ready, so no half-copied file carries
  // a version's name. Each following step runs only while ec is clear, and one branch handles all
  // failures.
  fs::copy_file(from, tmp, ec);
  // A size can only cut: with 100 bytes stored, 40 gives 40, while 500 or no size gives 100.
  const std::uint64_t new_size = std::min(size.value_or(b->size), b->size);
  if (!ec && new_size != b->size) fs::resize_file(tmp, new_size, ec);
  Backup next = *b;
  // Raising the generation makes an update session opened before this fail its complete with 409.
  next.gen = b->gen + 1;
  next.size = new_size;
  next.updated = clock_.now();
  next.version = "g" + std::to_string(next.gen) + "-" + random_hex(8);
  if (!ec && !rename_into_place(tmp, backup_dir(id) / (next.version + ".blob"), "the backup")) {
    ec = std::make_error_code(std::errc::io_error);
  }
  if (ec) {
    remove_quietly(tmp);
    return std::unexpected(storage_error("cannot replace the stored file"));
  }
  // If the record cannot be saved, the old file has not been removed yet. Only after a successful
  // save is it swept.
  if (auto r = save_backup(next); !r) return r;
  sweep_old_blobs(id, next.version);
  return {};
}

}  // namespace carrivo::server
