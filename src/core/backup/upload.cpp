#include "core/backup/upload.hpp"

#include <algorithm>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include "core/backup/sha256.hpp"
#include "core/state/resume.hpp"
#include "core/time/time.hpp"
#include "platform/fs.hpp"

namespace carrivo::backup {

using client::PART_SIZE;

namespace fs = platform::fs;
using state::ResumeKind;
using state::ResumeRecord;

namespace {

std::uint64_t part_length(std::uint64_t size, std::uint64_t n) {
  return std::min<std::uint64_t>(PART_SIZE, size - (n - 1) * PART_SIZE);
}

// Path components split at '/' and '\\', empty ones dropped; a leading separator counts as a root.
std::vector<std::string> path_components(const std::filesystem::path& p) {
  const std::string s = fs::path_to_utf8(p);
  std::vector<std::string> out;
  if (!s.empty() && (s[0] == '/' || s[0] == '\\')) out.emplace_back("/");
  std::string cur;
  for (char ch : s) {
    if (ch == '/' || ch == '\\') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(ch);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::expected<void, UploadError> write_record(const ResumeRecord& record) {
  auto st = state::load_state();
  if (!st) return std::unexpected(UploadError::state(st.error()));
  state::store_resume_record(*st, record);
  if (auto r = state::save_state(*st); !r) return std::unexpected(UploadError::state(r.error()));
  return {};
}

std::expected<void, UploadError> drop_records(std::string_view backup_id) {
  if (auto r = state::forget_resume_record(backup_id); !r)
    return std::unexpected(UploadError::state(r.error()));
  return {};
}

bool session_gone(const ClientError& e) {
  return e.is_api_status(404) || e.is_api_code("not_found") || e.is_api_code("upload_state");
}

struct Blob {
  fs::File file;
  std::int64_t mtime = 0;
};

// The parts already accepted still hash the same.
bool recorded_parts_match(Blob& blob, const ResumeRecord& r, std::uint64_t size,
                          std::vector<std::uint8_t>& buf) {
  for (std::size_t i = 0; i < r.parts.size(); ++i) {
    const std::uint64_t len = part_length(size, i + 1);
    std::span<std::uint8_t> out(buf.data(), static_cast<std::size_t>(len));
    if (!blob.file.read_exact_at(i * PART_SIZE, out)) return false;
    if (sha256_hex(out) != r.part_sha256[i]) return false;
  }
  return true;
}

bool record_fits(Blob& blob, const ResumeRecord& r, ResumeKind kind, const std::filesystem::path& path,
                 std::uint64_t size, std::uint64_t parts, std::vector<std::uint8_t>& buf) {
  if (r.kind != kind || r.size != size) return false;
  if (path_components(r.blob_path) != path_components(path)) return false;
  if (r.blob_mtime != blob.mtime) return false;
  if (r.session.partSize != PART_SIZE || r.session.maxParts < parts) return false;
  if (r.parts.size() > parts) return false;
  const auto started = time::parse_started_time(r.started);
  if (!started) return false;
  const auto age = static_cast<std::int64_t>(static_cast<std::uint64_t>(time::now_unix_seconds_clamped()) -
                                             static_cast<std::uint64_t>(*started));
  if (age >= state::RESUME_MAX_AGE_SECS + 1) return false;
  if (r.session.uploadId.empty() || r.session.gen == 0) return false;
  for (std::size_t i = 0; i < r.parts.size(); ++i)
    if (r.parts[i].n != i + 1 || r.parts[i].etag.empty()) return false;
  if (r.part_sha256.size() != r.parts.size()) return false;
  return recorded_parts_match(blob, r, size, buf);
}

std::expected<CompleteInfo, ClientError> complete_with_calls(const ServerClient& c, const kdf::Keys& keys,
                                                             const UploadSession& session,
                                                             std::span<const PartRef> parts) {
  for (int call = 1;; ++call) {
    auto info = complete_upload(c, keys, session, parts);
    if (info || call >= COMPLETE_CALLS || !is_retryable(info.error())) return info;
    // 0.5 s, 1 s, 1.5 s before the second, third and fourth call.
    std::this_thread::sleep_for(c.retry_unit() * (2 * call));
  }
}

// The record keeps plain data of its own; the wire types are made from it for each call.
UploadSession wire_session(const state::ResumeSession& s) {
  return UploadSession{s.uploadId, s.gen, s.partSize, s.maxParts};
}
state::ResumeSession resume_session(const UploadSession& s) {
  return state::ResumeSession{s.uploadId, s.gen, s.partSize, s.maxParts};
}
std::vector<PartRef> wire_parts(const std::vector<state::ResumePart>& parts) {
  std::vector<PartRef> out;
  out.reserve(parts.size());
  for (const state::ResumePart& p : parts) out.push_back(PartRef{p.n, p.etag});
  return out;
}

// The file: present, of the declared size, opened for reading.
std::expected<Blob, UploadError> open_blob(const std::filesystem::path& path, std::uint64_t size) {
  if (size == 0) return std::unexpected(UploadError::client(ClientError::protocol("size must be positive")));
  auto info = fs::status(path);
  if (!info || info->type != fs::EntryType::File)
    return std::unexpected(UploadError::blob("blob file is missing"));
  if (info->size != size)
    return std::unexpected(UploadError::blob("blob length differs from the declared size"));
  Blob blob;
  blob.mtime = std::max<std::int64_t>(0, info->mtime);
  auto opened = fs::File::open(path, fs::OpenMode::Read);
  if (!opened) return std::unexpected(UploadError::io(opened.error()));
  blob.file = std::move(*opened);
  return blob;
}

// What one upload works on: the file, its size and kind, and the buffer of two parts.
struct Upload {
  const ServerClient& c;
  const kdf::Keys& keys;
  const std::filesystem::path& path;
  std::uint64_t size;
  std::uint64_t parts;
  ResumeKind kind;
  const UploadOptions& options;
  Blob blob;
  std::vector<std::uint8_t> buf;
  std::optional<std::chrono::steady_clock::time_point> last_heartbeat;
};

// The lock's heartbeat when it is due.
std::expected<void, UploadError> heartbeat(Upload& u) {
  if (u.options.heartbeat) {
    const auto now = std::chrono::steady_clock::now();
    if (!u.last_heartbeat || now - *u.last_heartbeat >= u.options.heartbeat_interval) {
      u.last_heartbeat = now;
      if (!u.options.heartbeat()) return std::unexpected(UploadError::lock_lost());
    }
  }
  return {};
}

void report_progress(const Upload& u, std::uint64_t done) {
  if (u.options.progress) u.options.progress(done);
}

// The record of an interrupted session when it still fits the file exactly. A record that no
// longer fits is dropped; without restarts that ends the upload.
std::expected<std::optional<ResumeRecord>, UploadError> continuable_record(Upload& u,
                                                                           const state::State& st) {
  const ResumeRecord* found = state::find_resume_record(st, u.keys.lookup_id);
  if (!found) return std::nullopt;
  if (record_fits(u.blob, *found, u.kind, u.path, u.size, u.parts, u.buf)) return *found;
  if (auto r = drop_records(u.keys.lookup_id); !r) return std::unexpected(r.error());
  if (!u.options.allow_restart) return std::unexpected(UploadError::session_gone());
  return std::nullopt;
}

// A fresh session, recorded before any part is sent.
std::expected<ResumeRecord, UploadError> start_session(Upload& u) {
  auto session =
      u.kind == ResumeKind::Update ? update_backup(u.c, u.keys, u.size) : create_backup(u.c, u.keys, u.size);
  if (!session) return std::unexpected(UploadError::client(session.error()));
  ResumeRecord record;
  record.backup_id = u.keys.lookup_id;
  record.kind = u.kind;
  record.session = resume_session(*session);
  record.size = u.size;
  record.blob_path = u.path;
  record.blob_mtime = u.blob.mtime;
  record.started = time::now_timestamp();
  if (auto r = write_record(record); !r) return std::unexpected(r.error());
  return record;
}

struct PartsSent {
  std::size_t accepted_now = 0;
  // The client error that stopped the parts (or, later, the completion).
  std::optional<ClientError> failure;
  bool failed_on_part = false;
};

// Part `n` sent on a worker of its own (the transfer mostly waits on the server) while `alongside`
// runs on this thread; the part's bytes are changed by neither until the reply is in. Without a
// thread to be had, one after the other.
template <class Alongside>
std::expected<PartRef, ClientError> send_part_while(const Upload& u, const UploadSession& session, std::uint64_t n,
                                                    std::span<const std::uint8_t> bytes, Alongside&& alongside) {
  const auto part_number = static_cast<std::uint32_t>(n);
  std::future<std::expected<PartRef, ClientError>> sending;
  try {
    sending = std::async(std::launch::async, [&] { return put_part(u.c, u.keys, session, part_number, bytes); });
  } catch (const std::system_error&) {
    alongside();
    return put_part(u.c, u.keys, session, part_number, bytes);
  }
  alongside();
  return sending.get();
}

std::expected<void, UploadError> check_blob_unchanged(const Upload& u) {
  auto now_info = fs::status(u.path);
  if (!now_info) return std::unexpected(UploadError::blob("blob file is missing"));
  if (now_info->size != u.size || std::max<std::int64_t>(0, now_info->mtime) != u.blob.mtime)
    return std::unexpected(UploadError::blob("blob changed while uploading"));
  return {};
}

std::expected<void, UploadError> read_part(Upload& u, std::uint64_t n, std::span<std::uint8_t> bytes) {
  if (auto r = u.blob.file.read_exact_at((n - 1) * PART_SIZE, bytes); !r) {
    if (r.error().kind == platform::IoKind::UnexpectedEof)
      return std::unexpected(UploadError::blob("blob ended before the declared size"));
    return std::unexpected(UploadError::io(r.error()));
  }
  return {};
}

// The parts not yet accepted, each recorded once the server took it. While a part is on the wire,
// this thread hashes it, saves the record of the part before it, reports that part's progress and
// reads the next part into the other buffer, so that the connection does not wait for the disk
// between parts. Progress is reported only for recorded parts, and no part is sent once the lock's
// heartbeat failed. The file is checked before the first part and after every reply; a change ends
// the upload without recording the part it came during.
std::expected<PartsSent, UploadError> send_remaining_parts(Upload& u, ResumeRecord& record) {
  PartsSent sent;
  std::uint64_t done = std::min<std::uint64_t>(u.size, record.parts.size() * PART_SIZE);
  if (auto r = heartbeat(u); !r) return std::unexpected(r.error());
  report_progress(u, done);
  const UploadSession session = wire_session(record.session);
  const std::uint64_t first = record.parts.size() + 1;
  if (first > u.parts) return sent;
  auto part_bytes = [&](std::uint64_t n) {
    std::uint8_t* base = u.buf.data() + ((n - first) % 2) * PART_SIZE;
    return std::span<std::uint8_t>(base, static_cast<std::size_t>(part_length(u.size, n)));
  };
  std::size_t saved_parts = record.parts.size();
  auto save = [&](bool report) -> std::expected<void, UploadError> {
    if (record.parts.size() == saved_parts) return {};
    if (auto r = write_record(record); !r) return r;
    saved_parts = record.parts.size();
    if (report) report_progress(u, done);
    return {};
  };
  // What stops the upload keeps the parts accepted before it, without reporting them.
  auto ending = [&](UploadError e) -> std::expected<PartsSent, UploadError> {
    if (auto r = save(false); !r) return std::unexpected(r.error());
    return std::unexpected(std::move(e));
  };

  std::span<std::uint8_t> bytes = part_bytes(first);
  if (auto r = check_blob_unchanged(u); !r) return std::unexpected(r.error());
  if (auto r = read_part(u, first, bytes); !r) return std::unexpected(r.error());
  for (std::uint64_t n = first; n <= u.parts; ++n) {
    if (n > first)
      if (auto r = heartbeat(u); !r) return ending(r.error());
    std::string part_hash;
    std::expected<void, UploadError> saved, next_read;
    std::span<std::uint8_t> next;
    auto part = send_part_while(u, session, n, bytes, [&] {
      part_hash = sha256_hex(bytes);
      saved = save(true);
      if (saved && n < u.parts) next_read = read_part(u, n + 1, next = part_bytes(n + 1));
    });
    if (!saved) return std::unexpected(saved.error());
    if (!part) {
      sent.failure = std::move(part.error());
      sent.failed_on_part = true;
      return sent;
    }
    if (auto r = check_blob_unchanged(u); !r) return std::unexpected(r.error());
    record.parts.push_back(state::ResumePart{part->n, std::move(part->etag)});
    record.part_sha256.push_back(std::move(part_hash));
    ++sent.accepted_now;
    done += bytes.size();
    if (!next_read) return ending(next_read.error());
    bytes = next;
  }
  if (auto r = save(false); !r) return std::unexpected(r.error());
  if (auto r = heartbeat(u); !r) return std::unexpected(r.error());
  report_progress(u, done);
  return sent;
}

// After a client error of a part or of completing: either it ends the upload, or the session is
// dropped so that a fresh one can start (success).
std::expected<void, UploadError> drop_for_fresh_session(const Upload& u, ClientError failure,
                                                        const PartsSent& sent, bool continued) {
  if (!continued) return std::unexpected(UploadError::client(std::move(failure)));
  if (!u.options.allow_restart) {
    if (!session_gone(failure)) return std::unexpected(UploadError::client(std::move(failure)));
    if (auto r = drop_records(u.keys.lookup_id); !r) return std::unexpected(r.error());
    return std::unexpected(UploadError::session_gone());
  }
  const bool upstream = sent.failed_on_part && sent.accepted_now == 0 &&
                        (failure.is_api_status(502) || failure.is_api_code("upstream_error"));
  if (!session_gone(failure) && !upstream) return std::unexpected(UploadError::client(std::move(failure)));
  return drop_records(u.keys.lookup_id);
}

}  // namespace

std::uint64_t part_count(std::uint64_t size) { return size / PART_SIZE + (size % PART_SIZE != 0 ? 1 : 0); }

std::expected<CompleteInfo, UploadError> upload_blob(const ServerClient& c, const kdf::Keys& keys,
                                                     bool is_update, const std::filesystem::path& path,
                                                     std::uint64_t size, const UploadOptions& options) {
  auto blob = open_blob(path, size);
  if (!blob) return std::unexpected(std::move(blob.error()));
  Upload u{c,
           keys,
           path,
           size,
           part_count(size),
           is_update ? ResumeKind::Update : ResumeKind::Create,
           options,
           std::move(*blob),
           {},
           std::nullopt};

  auto st = state::load_state();
  if (!st) return std::unexpected(UploadError::state(st.error()));
  // Two parts: one on the wire, the next read meanwhile.
  u.buf.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size, 2 * PART_SIZE)));

  auto found = continuable_record(u, *st);
  if (!found) return std::unexpected(std::move(found.error()));
  bool continued = found->has_value();
  ResumeRecord record = continued ? std::move(**found) : ResumeRecord{};

  for (;;) {
    if (!continued) {
      auto fresh = start_session(u);
      if (!fresh) return std::unexpected(std::move(fresh.error()));
      record = std::move(*fresh);
    }
    auto sent = send_remaining_parts(u, record);
    if (!sent) return std::unexpected(std::move(sent.error()));

    // Completing.
    if (!sent->failure) {
      auto completed = complete_with_calls(c, keys, wire_session(record.session), wire_parts(record.parts));
      if (completed) {
        (void)state::forget_resume_record(keys.lookup_id);
        return std::move(*completed);
      }
      sent->failure = std::move(completed.error());
    }

    if (auto r = drop_for_fresh_session(u, std::move(*sent->failure), *sent, continued); !r)
      return std::unexpected(std::move(r.error()));
    continued = false;  // a fresh session is never started over
  }
}

std::expected<CompleteInfo, ClientError> upload_parts(const ServerClient& c, const kdf::Keys& keys,
                                                      std::uint64_t size, std::span<const std::uint8_t> bytes,
                                                      const UploadSession& session, std::uint32_t start_part,
                                                      std::vector<PartRef> known,
                                                      const std::function<void(std::uint64_t)>& progress) {
  auto fail = [](const char* text) { return std::unexpected(ClientError::protocol(text)); };
  if (size == 0) return fail("size must be positive");
  if (start_part == 0 || start_part != known.size() + 1) return fail("known parts do not match start_part");
  for (std::size_t i = 0; i < known.size(); ++i)
    if (known[i].n != i + 1) return fail("known parts must be numbered 1.. in order");
  const std::uint64_t parts = part_count(size);
  if (session.maxParts < parts) return fail("size needs more parts than the server allows");
  if (parts < known.size()) return fail("start_part beyond the last part");
  const std::uint64_t known_bytes = known.size() * PART_SIZE;
  if (progress) progress(std::min<std::uint64_t>(size, known_bytes));
  std::uint64_t sent = 0;
  for (std::uint64_t n = start_part; n <= parts; ++n) {
    const auto len = static_cast<std::size_t>(part_length(size, n));
    if (bytes.size() < len) return fail("reader ended before the declared size");
    auto part = put_part(c, keys, session, static_cast<std::uint32_t>(n), bytes.first(len));
    if (!part) return std::unexpected(part.error());
    known.push_back(std::move(*part));
    bytes = bytes.subspan(len);
    sent += len;
    if (progress) progress(known_bytes + sent);
  }
  if (!bytes.empty()) return fail("reader has more data than the declared size");
  return complete_upload(c, keys, session, known);
}

}  // namespace carrivo::backup
