// The backups and upload sessions of the stand-in server, kept on disk under its data folder so
// that a restarted server serves the same backups and the same open sessions.
//
// Layout: backups/<id>/backup.json (the record; its presence is the backup's existence) beside
// <version>.blob (the stored file of each version); uploads/<uploadId>/session.json beside data
// (the session's file, each part written at its own offset, which the complete links into place as
// the stored version without copying a byte) and <n>.<sha256>.part (an empty mark of each accepted
// part, its hash in its name, made once the part's bytes in data are on disk).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "clock.hpp"
#include "durable.hpp"
#include "tokens.hpp"

namespace carrivo::server {

inline constexpr std::uint64_t kPartSize = 8388608;
inline constexpr std::uint64_t kMaxParts = 10000;
inline constexpr std::int64_t kBackupLifetimeSecs = 180LL * 86400;
// Clients continue sessions for up to 6 days and forget them after 7.
inline constexpr std::int64_t kSessionLifetimeSecs = 7LL * 86400;

struct Backup {
  std::string id;
  std::string verifier;
  std::string version;  // names the stored file of this version and makes its ETag
  std::uint64_t size = 0;
  std::uint64_t gen = 0;
  std::int64_t created = 0;
  std::int64_t updated = 0;
  std::int64_t last_used = 0;

  std::string etag() const { return "\"" + version + "\""; }
};

struct PartRef {
  std::uint64_t n = 0;
  std::string etag;
  bool operator==(const PartRef&) const = default;
};

struct Session {
  std::string upload_id;
  std::string backup_id;
  bool update = false;
  std::string verifier;  // of a create; an update is checked against the stored backup's
  std::uint64_t size = 0;
  std::uint64_t gen = 0;
  std::int64_t started = 0;
  // Set once completed, so that a repeated complete (its first reply lost) gets the same answer.
  bool completed = false;
  std::int64_t completed_created = 0;
  std::vector<PartRef> completed_parts;  // what the finishing complete listed
  // The version a complete began to store from this session's file; no part is taken after it.
  std::string committing;
};

struct CompleteInfo {
  std::uint64_t size = 0;
  std::int64_t created = 0;
  std::uint64_t gen = 0;
};

struct OpenedBlob {
  Backup backup;
  std::shared_ptr<std::ifstream> file;  // stays readable even when a newer version replaces it
};

// Feeds the request body to the receiver chunk by chunk; false when the connection failed.
using BodyReader = std::function<bool(const std::function<bool(const char*, std::size_t)>&)>;

std::uint64_t part_count(std::uint64_t size);
std::uint64_t part_length(std::uint64_t size, std::uint64_t n);

class Store {
 public:
  Store(fs::path data_dir, Clock& clock);
  // Creates the folders and sweeps what a crash or time left behind. A record that cannot be read
  // is left as it is (and its backup answers 500): it may hold what a client was told is stored.
  Result<void> open();

  Result<Backup> meta(const std::string& id);
  Result<Session> create(const std::string& id, std::uint64_t size, const std::string& verifier);
  Result<Session> update(const std::string& id, std::string_view authorization, std::uint64_t size);
  Result<std::string> put_part(const std::string& id, std::string_view authorization,
                               const std::string& upload_id, std::uint64_t n, std::uint64_t length,
                               const BodyReader& body);
  Result<CompleteInfo> complete(const std::string& id, std::string_view authorization,
                                const std::string& upload_id, std::uint64_t gen,
                                const std::vector<PartRef>& parts);
  Result<void> touch(const std::string& id, std::string_view authorization);
  // `keep` answers as if deleted but keeps the backup (fault injection).
  Result<void> remove(const std::string& id, std::string_view authorization, bool keep = false);
  Result<OpenedBlob> open_blob(const std::string& id);
  // Fault injection: stores the current file again as a new version (new ETag), cut to `size`
  // bytes when given.
  Result<void> replace_blob(const std::string& id, std::optional<std::uint64_t> size);

 private:
  std::mutex& lock_for(const std::string& id);
  fs::path backup_dir(const std::string& id) const;
  fs::path session_dir(const std::string& upload_id) const;
  // The live backup, or not_found; an expired one is removed here. Caller holds the id's lock.
  Result<Backup> load_backup_locked(const std::string& id);
  Result<void> save_backup(const Backup& b);
  Result<Session> load_session_locked(const std::string& id, const std::string& upload_id);
  Result<void> save_session(const Session& s);
  Result<Session> open_session(const std::string& id, bool update, std::string verifier, std::uint64_t size,
                               std::uint64_t gen);
  std::map<std::uint64_t, fs::path> part_files(const std::string& upload_id) const;

  // Only one request at a time writes a given part of a session: two bodies of the same part
  // written over each other could leave bytes of both under the mark of one. The claim is taken
  // before the id's lock (a second request waits for the first without holding it).
  class PartClaim;

  // A complete, under the id's lock: the checks (which also give the answer of a repeated
  // complete), then the link that makes the session's file the stored version.
  struct CompletionPlan {
    Session session;
    std::vector<fs::path> marks;  // the parts' marks in order; none for a completed session
    std::optional<Backup> landed;  // the stored version this session's complete already made
  };
  Result<CompletionPlan> check_completion_locked(const std::string& id, std::string_view authorization,
                                                 const std::string& upload_id, std::uint64_t gen,
                                                 const std::vector<PartRef>& parts);
  Result<CompleteInfo> commit_completion_locked(const std::string& id, const CompletionPlan& plan);
  // Records the session as complete (a repeated complete gets the same answer), then drops its file
  // and marks.
  void finish_session_locked(Session s, std::int64_t created, const std::vector<fs::path>& marks);

  // Removes the sessions older than their lifetime and the folders of sessions whose record never
  // landed. At start it also removes temporary leftovers and reports damaged records; later calls
  // (at most once a minute of the server's clock, from create and update) only expire.
  void sweep_expired_sessions(bool at_start = false);
  void drop_backup_files(const std::string& id);
  void sweep_old_blobs(const std::string& id, const std::string& keep_version);

  fs::path dir_;
  Clock& clock_;
  std::mutex locks_mutex_;
  std::map<std::string, std::unique_ptr<std::mutex>> locks_;
  std::atomic<std::int64_t> last_sweep_{INT64_MIN};
  std::mutex claims_mutex_;
  std::condition_variable claims_freed_;
  std::set<std::pair<std::string, std::uint64_t>> claimed_;  // (upload id, part number)
};

}  // namespace carrivo::server
