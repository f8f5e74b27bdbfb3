// The server client and the resumable upload against a real carrivo-server on 127.0.0.1, with
// faults made to happen by the server's test mode.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/backup/upload.hpp"
#include "core/state/resume.hpp"
#include "core/state/test_support.hpp"
#include "core/time/time.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/pseudo_random.hpp"
#include "support/server_process.hpp"

namespace carrivo::client {
namespace {

namespace fs = platform::fs;
using nlohmann::json;
using backup::upload_blob;
using backup::upload_parts;
using backup::UploadError;
using backup::UploadOptions;
using backup::part_count;

kdf::Keys test_keys(std::uint8_t seed) {
  kdf::Keys k;
  k.lookup_id = fmt::format("{:02x}", seed) + std::string(30, 'c');
  for (std::size_t i = 0; i < 32; ++i) k.write_token.data()[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return k;
}

std::string pattern(std::uint64_t size, std::uint32_t seed) {
  return testing::pseudo_random_text(static_cast<std::size_t>(size), seed);
}

std::optional<HttpFailure> http_kind(const ClientError& e) {
  if (const HttpError* h = e.http_error()) return h->kind;
  return std::nullopt;
}

ClientError client_error_of(const UploadError& e) {
  if (const ClientError* c = e.client_error()) return *c;
  return ClientError::protocol("not a client error: " + e.message());
}

// The part numbers of the part uploads in the server's log.
std::vector<int> logged_parts(const json& log) {
  std::vector<int> out;
  for (const auto& e : log) {
    if (e.at("endpoint") != "part") continue;
    const std::string path = e.at("path");
    out.push_back(std::stoi(path.substr(path.rfind('/') + 1)));
  }
  return out;
}

class ClientServer : public state::TestHome {
 protected:
  void SetUp() override {
    state::TestHome::SetUp();
    server_ = std::make_unique<testing::ServerProcess>();
    client_ = make_client();
  }
  void TearDown() override {
    server_.reset();
    state::TestHome::TearDown();
  }
  ServerClient make_client(HttpSettings settings = {}) {
    auto c = new_client(server_->base_url(), settings);
    EXPECT_TRUE(c);
    c->set_retry_unit_for_tests(std::chrono::milliseconds(5));
    return *c;
  }
  std::filesystem::path make_blob(const std::string& bytes, std::string name = "blob.cvb") {
    auto p = root_ / name;
    EXPECT_TRUE(fs::write_file(p, bytes));
    return p;
  }
  std::string stored(const kdf::Keys& keys, std::uint64_t size) {
    auto r = get_range(client_, keys.lookup_id, fmt::format("bytes=0-{}", size - 1));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? r->body : std::string();
  }
  std::expected<CompleteInfo, UploadError> upload(const kdf::Keys& keys, const std::filesystem::path& p,
                                                  std::uint64_t size, bool update = false,
                                                  std::vector<std::uint64_t>* progress = nullptr) {
    UploadOptions o;
    o.allow_restart = !update;
    if (progress) o.progress = [progress](std::uint64_t v) { progress->push_back(v); };
    return upload_blob(client_, keys, update, p, size, o);
  }
  const state::ResumeRecord* record(const kdf::Keys& keys) {
    auto st = state::load_state();
    EXPECT_TRUE(st);
    loaded_ = st ? *st : state::State{};
    return state::find_resume_record(loaded_, keys.lookup_id);
  }

  std::unique_ptr<testing::ServerProcess> server_;
  ServerClient client_{"", nullptr};
  state::State loaded_;
};

TEST_F(ClientServer, UploadsTwentyMiBInThreeParts) {
  const kdf::Keys keys = test_keys(1);
  const std::uint64_t size = 20u << 20;
  const std::string bytes = pattern(size, 1);
  std::vector<std::uint64_t> progress;
  auto info = upload(keys, make_blob(bytes), size, false, &progress);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->size, size);
  EXPECT_EQ(progress, (std::vector<std::uint64_t>{0, PART_SIZE, 2 * PART_SIZE, size}));
  EXPECT_EQ(server_->count_requests("create"), 1u);
  EXPECT_EQ(logged_parts(server_->requests()), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(server_->count_requests("complete"), 1u);
  EXPECT_EQ(record(keys), nullptr);  // forgotten once complete
  auto meta = get_meta(client_, keys.lookup_id);
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(meta->size, size);
  EXPECT_EQ(meta->gen, info->gen);
  EXPECT_TRUE(stored(keys, size) == bytes);

  // An update replaces it; the bearer token is checked by the server.
  const std::string next = pattern(PART_SIZE + 1, 2);
  auto updated = upload(keys, make_blob(next, "next.cvb"), next.size(), true);
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_GT(updated->gen, info->gen);
  EXPECT_TRUE(stored(keys, next.size()) == next);
  kdf::Keys stranger = test_keys(1);
  stranger.write_token.data()[0] ^= 1;
  EXPECT_EQ(delete_backup(client_, stranger).error().kind(), ClientError::Kind::Api);
  ASSERT_TRUE(touch_backup(client_, keys));
  ASSERT_TRUE(delete_backup(client_, keys));
  EXPECT_TRUE(get_meta(client_, keys.lookup_id).error().is_api_status(404));

  // An existing id is refused at create with the server's code.
  const kdf::Keys other = test_keys(3);
  ASSERT_TRUE(upload(other, make_blob("x", "x.cvb"), 1));
  auto again = create_backup(client_, other, 1);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is_api_code("exists")) << again.error().message();
}

// The lock's heartbeat goes before the first part and between parts; once it fails no further part
// is sent, and the session stays recorded for a resume by whoever holds the lock next.
TEST_F(ClientServer, ALostLockEndsTheUploadBetweenPartsAndKeepsTheSession) {
  const kdf::Keys keys = test_keys(4);
  const std::uint64_t size = 20u << 20;
  const auto blob = make_blob(pattern(size, 4));
  std::vector<std::uint64_t> progress;
  int beats = 0;
  UploadOptions o;
  o.progress = [&progress](std::uint64_t v) { progress.push_back(v); };
  o.heartbeat = [&beats] { return ++beats < 3; };
  o.heartbeat_interval = std::chrono::seconds(0);
  auto lost = upload_blob(client_, keys, false, blob, size, o);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind(), UploadError::Kind::LockLost);
  EXPECT_EQ(lost.error().message(), "the lock for this code was taken over by another run; stopping");
  EXPECT_EQ(beats, 3);
  EXPECT_EQ(progress, (std::vector<std::uint64_t>{0, PART_SIZE}));
  EXPECT_EQ(logged_parts(server_->requests()), (std::vector<int>{1, 2}));
  EXPECT_EQ(server_->count_requests("complete"), 0u);
  const auto* rec = record(keys);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->parts.size(), 2u);

  // A heartbeat that is not yet due is not called.
  beats = 0;
  o.heartbeat = [&beats] { return ++beats < 2; };
  o.heartbeat_interval = std::chrono::hours(1);
  auto resumed = upload_blob(client_, keys, false, blob, size, o);
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(beats, 1);
  EXPECT_EQ(server_->count_requests("create"), 1u);
}

TEST_F(ClientServer, StatusesAndRetries) {
  const kdf::Keys keys = test_keys(4);
  ASSERT_TRUE(upload(keys, make_blob("hello"), 5));
  struct Case {
    json rule;
    std::size_t requests;
    bool ok;
    std::string error;
  };
  const Case cases[] = {
      {{{"status", 503}, {"times", 3}}, 3, false, "api error 503: "},
      {{{"status", 503}, {"times", 1}}, 2, true, ""},
      {{{"status", 503}, {"times", 2}}, 3, true, ""},
      {{{"status", 429}, {"times", 2}}, 3, true, ""},
      {{{"status", 500}, {"body", R"({"error":"budget_exceeded","message":"m"})"}},
       1,
       false,
       "api error 500: budget_exceeded: m"},
      {{{"status", 429}, {"body", R"({"error":"budget_exceeded"})"}},
       1,
       false,
       "api error 429: budget_exceeded: "},
      {{{"status", 500}, {"times", 3}, {"body", R"({"error":"Budget_Exceeded"})"}},
       3,
       false,
       "Budget_Exceeded"},
      {{{"status", 404}, {"body", R"({"error":"not_found"})"}}, 1, false, "api error 404: not_found: "},
      {{{"status", 400}}, 1, false, "api error 400"},
      {{{"status", 401}}, 1, false, "api error 401"},
      {{{"status", 403}}, 1, false, "api error 403"},
      {{{"status", 409}}, 1, false, "api error 409"},
      {{{"status", 416}}, 1, false, "api error 416"},
      {{{"status", 200}, {"body", R"({"size":1)"}}, 1, false, "http error: "},
      {{{"status", 200}, {"body", R"({"size":1,"size":1,"created":"","updated":"","last_used":"","gen":1})"}},
       1,
       false,
       "duplicate field"},
      {{{"close", true}, {"times", 2}}, 3, true, ""},
      {{{"close", true}, {"times", 3}}, 3, false, "http error: "},
  };
  for (const Case& c : cases) {
    server_->clear_faults();
    server_->clear_requests();
    json rule = c.rule;
    rule["endpoint"] = "meta";
    server_->add_fault(rule);
    // A fresh client: libcurl itself sends a request once more when a connection it reused turns
    // out to be closed before any reply byte, which would blur the count of attempts.
    auto meta = get_meta(make_client(), keys.lookup_id);
    EXPECT_EQ(meta.has_value(), c.ok) << rule.dump();
    EXPECT_EQ(server_->count_requests("meta"), c.requests) << rule.dump();
    if (!meta) {
      EXPECT_NE(meta.error().message().find(c.error), std::string::npos)
          << rule.dump() << meta.error().message();
    }
  }

  // A 502 error page that is not JSON: "unknown" and its first 200 characters.
  server_->clear_faults();
  const std::string page = "<html><body>" + std::string(287, 'e') + "</body></html>";
  ASSERT_EQ(page.size(), 313u);
  server_->add_fault(
      {{"endpoint", "meta"}, {"status", 502}, {"times", 3}, {"body", page}, {"content_type", "text/html"}});
  auto e = get_meta(client_, keys.lookup_id).error();
  EXPECT_EQ(e.status(), 502);
  EXPECT_EQ(e.error_code(), "unknown");
  EXPECT_EQ(e.api_message(), page.substr(0, 200));

  // Touch and delete read no body: 200 with anything, or 204.
  server_->add_fault(
      {{"endpoint", "touch"}, {"status", 200}, {"body", "not json at all"}, {"content_type", "text/plain"}});
  EXPECT_TRUE(touch_backup(client_, keys));
  server_->add_fault({{"endpoint", "touch"}, {"status", 204}});
  EXPECT_TRUE(touch_backup(client_, keys));

  // A session whose part size is not 8 MiB is refused after one request.
  server_->clear_requests();
  server_->add_fault({{"endpoint", "create"},
                      {"status", 200},
                      {"body", R"({"uploadId":"u","gen":1,"partSize":4194304,"maxParts":10})"}});
  auto s = create_backup(client_, test_keys(5), 10);
  EXPECT_EQ(s.error().message(), "protocol error: server part size is not 8 MiB");
  EXPECT_EQ(server_->count_requests("create"), 1u);
}

TEST_F(ClientServer, TimeOutsAndRefusedConnections) {
  const kdf::Keys keys = test_keys(6);
  ASSERT_TRUE(upload(keys, make_blob(pattern(1000, 6)), 1000));
  HttpSettings quick;
  quick.request_timeout = std::chrono::milliseconds(700);
  ServerClient c = make_client(quick);

  // No reply head in time: retried.
  server_->clear_requests();
  server_->add_fault({{"endpoint", "meta"}, {"delay_ms", 1500}, {"times", 3}});
  auto slow = get_meta(c, keys.lookup_id);
  ASSERT_FALSE(slow);
  EXPECT_EQ(http_kind(slow.error()), HttpFailure::Transport);

  // A body that stalls after the head: final at once, also for a ranged read.
  server_->clear_faults();
  server_->clear_requests();
  server_->add_fault({{"endpoint", "read"}, {"stall_after", 10}, {"stall_ms", 2000}});
  auto stalled = get_range(c, keys.lookup_id, "bytes=0-999");
  ASSERT_FALSE(stalled);
  EXPECT_EQ(http_kind(stalled.error()), HttpFailure::Decode) << stalled.error().message();
  EXPECT_EQ(server_->count_requests("read"), 1u);

  // A 416 is the answer once its head is in: a body that stalls or breaks off is not waited for,
  // and the read is not tried again.
  for (const auto& [key, value] : {std::pair<const char*, int>{"stall_after", 2}, {"drop_after", 2}}) {
    server_->clear_faults();
    server_->clear_requests();
    server_->add_fault({{"endpoint", "read"},
                        {"status", 416},
                        {"headers", {{"Content-Range", "bytes */1000"}}},
                        {"body", "0123456789"},
                        {key, value},
                        {"stall_ms", 2000}});
    auto r416 = get_range(c, keys.lookup_id, "bytes=5000-5001");
    ASSERT_TRUE(r416) << key << ": " << r416.error().message();
    EXPECT_EQ(r416->status, 416);
    EXPECT_EQ(r416->content_range, "bytes */1000");
    EXPECT_EQ(server_->count_requests("read"), 1u) << key;
  }

  // A body cut off in the middle of a ranged read is retried.
  server_->clear_faults();
  server_->clear_requests();
  server_->add_fault({{"endpoint", "read"}, {"drop_after", 10}});
  auto cut = get_range(c, keys.lookup_id, "bytes=0-999");
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(cut->body.size(), 1000u);
  EXPECT_EQ(server_->count_requests("read"), 2u);

  // A server that ignores Range sends the whole file: only the bytes asked for are kept, the rest is
  // counted, so a stored backup of any size never lands in memory.
  server_->clear_faults();
  server_->add_fault({{"endpoint", "read"}, {"ignore_range", true}});
  auto whole = get_range(c, keys.lookup_id, "bytes=0-99", 100);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body.size(), 100u);
  EXPECT_EQ(whole->body_len, 1000u);
  server_->clear_faults();

  // 416 comes back as it is, with clean header values only.
  server_->add_fault({{"endpoint", "read"},
                      {"status", 416},
                      {"headers", {{"ETag", "\"v\tw\""}, {"Content-Range", "bytes */1000"}}}});
  auto r416 = get_range(c, keys.lookup_id, "bytes=5000-5001");
  ASSERT_TRUE(r416) << r416.error().message();
  EXPECT_EQ(r416->status, 416);
  EXPECT_EQ(r416->etag, "\"v\tw\"");
  EXPECT_EQ(r416->content_range, "bytes */1000");
  EXPECT_TRUE(r416->body.empty());
  // A header value with a byte outside printable ASCII and tab is left out.
  for (const auto& [etag, kept] : {std::pair<std::string, bool>{"\"a\x7f\"", false},
                                   {"\"a\xc2\x80\"", false},
                                   {"\"a\x01\"", false},
                                   {"\"a b~\"", true}}) {
    server_->add_fault({{"endpoint", "read"},
                        {"status", 416},
                        {"headers", {{"ETag", etag}, {"Content-Range", "bytes */1000"}}}});
    auto r = get_range(c, keys.lookup_id, "bytes=5000-5001");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->etag.has_value(), kept) << etag;
    if (kept) {
      EXPECT_EQ(*r->etag, etag);
    }
    EXPECT_EQ(r->content_range, "bytes */1000");
  }

  // A redirect loop: libcurl gives up after its limit, and the operation is not tried again.
  server_->clear_faults();
  server_->clear_requests();
  const std::string meta_url = fmt::format("{}/api/backups/{}/meta", server_->base_url(), keys.lookup_id);
  server_->add_fault(
      {{"endpoint", "meta"}, {"status", 302}, {"times", -1}, {"headers", {{"Location", meta_url}}}});
  auto loop = get_meta(c, keys.lookup_id);
  ASSERT_FALSE(loop);
  EXPECT_EQ(http_kind(loop.error()), HttpFailure::Redirect) << loop.error().message();
  EXPECT_EQ(server_->count_requests("meta"), 11u);  // the first request and ten redirects, once
  server_->clear_faults();

  // Nobody listening.
  server_->kill();
  auto refused = get_meta(c, keys.lookup_id);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("http error: "));
  EXPECT_EQ(http_kind(refused.error()), HttpFailure::Transport);
  server_->start();
}

TEST_F(ClientServer, RedirectedTokenStaysOnItsHost) {
  const kdf::Keys keys = test_keys(21);
  ASSERT_TRUE(upload(keys, make_blob("abc"), 3));
  const std::string path = "/api/backups/" + keys.lookup_id;
  // A write is not redirected, to another host name (the same server) or to the same address: its
  // answer must come from the server it was sent to. The 3xx is a final error and the backup stays.
  for (const std::string& location :
       {fmt::format("http://localhost:{}{}", server_->port(), path), server_->base_url() + path}) {
    server_->clear_requests();
    server_->add_fault({{"endpoint", "delete"}, {"status", 307}, {"headers", {{"Location", location}}}});
    auto refused = delete_backup(client_, keys);
    ASSERT_FALSE(refused) << location;
    EXPECT_EQ(http_kind(refused.error()), HttpFailure::Redirect) << refused.error().message();
    EXPECT_EQ(refused.error().message().find(kdf::write_token_b64(keys)), std::string::npos);
    EXPECT_EQ(server_->count_requests("delete"), 1u) << "neither followed nor retried";
    ASSERT_TRUE(get_meta(client_, keys.lookup_id));
  }
  // A read still follows a redirect (it carries nothing to lose).
  server_->add_fault({{"endpoint", "meta"}, {"status", 307}, {"headers", {{"Location", server_->base_url() + path + "/meta"}}}});
  EXPECT_TRUE(get_meta(client_, keys.lookup_id));
}

TEST(UploadParts, CountAndLengths) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {{1, 1},
                                                           {PART_SIZE - 1, 1},
                                                           {PART_SIZE, 1},
                                                           {PART_SIZE + 1, 2},
                                                           {3 * PART_SIZE, 3},
                                                           {3 * PART_SIZE + 1, 4}};
  for (const auto& [size, parts] : cases) EXPECT_EQ(part_count(size), parts) << size;
}

TEST_F(ClientServer, UploadIdCannotInjectHeaders) {
  const kdf::Keys keys = test_keys(7);
  server_->add_fault({{"endpoint", "create"},
                      {"status", 200},
                      {"body", R"({"uploadId":"a\r\nX-Evil: 1","gen":1,"partSize":8388608,"maxParts":10})"}});
  auto r = upload(keys, make_blob("abc"), 3);
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind(), UploadError::Kind::Client);
  EXPECT_EQ(http_kind(client_error_of(r.error())), HttpFailure::Build);
  EXPECT_EQ(server_->count_requests("part"), 0u);
  // The token never shows in an error text.
  EXPECT_EQ(r.error().message().find(kdf::write_token_b64(keys)), std::string::npos);
}

TEST_F(ClientServer, CompleteThatAlwaysFailsMakesTwelveRequests) {
  const kdf::Keys keys = test_keys(8);
  const std::string bytes = pattern(PART_SIZE + 10, 8);
  const auto blob = make_blob(bytes);
  server_->add_fault({{"endpoint", "complete"}, {"status", 503}, {"times", -1}});
  auto r = upload(keys, blob, bytes.size());
  ASSERT_FALSE(r);
  EXPECT_TRUE(client_error_of(r.error()).is_api_status(503));
  EXPECT_EQ(server_->count_requests("complete"), 12u);
  const auto* rec = record(keys);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->parts.size(), 2u);

  // budget_exceeded on complete: one call only.
  server_->clear_faults();
  server_->clear_requests();
  server_->add_fault({{"endpoint", "complete"}, {"status", 503}, {"body", R"({"error":"budget_exceeded"})"}});
  EXPECT_FALSE(upload(keys, blob, bytes.size()));
  EXPECT_EQ(server_->count_requests("complete"), 1u);
  EXPECT_TRUE(server_->requests().size() == 1u) << server_->requests().dump();  // resumed: no part again

  // The next run completes the same session without sending a part.
  server_->clear_requests();
  auto done = upload(keys, blob, bytes.size());
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(logged_parts(server_->requests()).empty());
  EXPECT_TRUE(stored(keys, bytes.size()) == bytes);
}

TEST_F(ClientServer, DroppedPartAndLostCompleteReply) {
  const kdf::Keys keys = test_keys(9);
  const std::string bytes = pattern(3 * PART_SIZE, 9);
  server_->add_fault({{"endpoint", "part"}, {"part", 2}, {"close", true}});
  server_->add_fault({{"endpoint", "complete"}, {"apply", true}, {"close", true}});
  auto r = upload(keys, make_blob(bytes), bytes.size());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(logged_parts(server_->requests()), (std::vector<int>{1, 2, 2, 3}));
  EXPECT_EQ(server_->count_requests("complete"), 2u);
  EXPECT_TRUE(stored(keys, bytes.size()) == bytes);
  EXPECT_EQ(record(keys), nullptr);
}

TEST_F(ClientServer, SessionGoneOnResume) {
  const std::string bytes = pattern(2 * PART_SIZE + 5, 10);
  const auto blob = make_blob(bytes);

  // A new backup: interrupted after part 1, then the session is gone: one fresh start.
  const kdf::Keys keys = test_keys(10);
  server_->add_fault({{"endpoint", "part"}, {"part", 2}, {"status", 400}});
  auto first = upload(keys, blob, bytes.size());
  ASSERT_FALSE(first);
  ASSERT_NE(record(keys), nullptr);
  EXPECT_EQ(record(keys)->parts.size(), 1u);
  server_->clear_requests();
  server_->add_fault({{"endpoint", "part"}, {"status", 409}, {"body", R"({"error":"upload_state"})"}});
  std::vector<std::uint64_t> progress;
  auto second = upload(keys, blob, bytes.size(), false, &progress);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(logged_parts(server_->requests()), (std::vector<int>{2, 1, 2, 3}));
  EXPECT_EQ(server_->count_requests("create"), 1u);
  EXPECT_EQ(progress.front(), PART_SIZE);
  EXPECT_EQ(progress[1], 0u);  // the fresh session starts from nothing
  EXPECT_TRUE(stored(keys, bytes.size()) == bytes);

  // 502 on the first part of a continued create-upload restarts it too.
  const kdf::Keys k502 = test_keys(11);
  server_->add_fault({{"endpoint", "part"}, {"part", 3}, {"status", 400}});
  ASSERT_FALSE(upload(k502, blob, bytes.size()));
  server_->clear_requests();
  server_->add_fault({{"endpoint", "part"}, {"status", 502}, {"times", 3}});
  ASSERT_TRUE(upload(k502, blob, bytes.size()));
  EXPECT_EQ(logged_parts(server_->requests()), (std::vector<int>{3, 3, 3, 1, 2, 3}));

  // An update whose session is gone stops and leaves the stored backup as it was.
  const std::string next = pattern(2 * PART_SIZE + 5, 12);
  const auto next_blob = make_blob(next, "next.cvb");
  server_->add_fault({{"endpoint", "part"}, {"part", 2}, {"status", 400}});
  ASSERT_FALSE(upload(keys, next_blob, next.size(), true));
  ASSERT_NE(record(keys), nullptr);
  server_->add_fault({{"endpoint", "part"}, {"status", 404}, {"body", R"({"error":"not_found"})"}});
  auto gone = upload(keys, next_blob, next.size(), true);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), UploadError::Kind::SessionGone);
  EXPECT_EQ(gone.error().message(), "the interrupted upload can no longer be resumed");
  EXPECT_EQ(record(keys), nullptr);
  EXPECT_TRUE(stored(keys, bytes.size()) == bytes);
}

TEST_F(ClientServer, RecordsThatNoLongerFitAreForgotten) {
  const kdf::Keys keys = test_keys(13);
  std::string bytes = pattern(3 * PART_SIZE, 13);
  const auto blob = make_blob(bytes);
  server_->add_fault({{"endpoint", "part"}, {"part", 3}, {"status", 400}});
  ASSERT_FALSE(upload(keys, blob, bytes.size()));
  const std::int64_t mtime = fs::status(blob)->mtime;

  // Part 2 changed on disk with the same time: its hash no longer matches, a fresh session follows.
  bytes[PART_SIZE + 7] ^= 0x55;
  ASSERT_TRUE(fs::write_file(blob, bytes));
  ASSERT_TRUE(fs::set_mtime(blob, mtime));
  server_->clear_requests();
  auto r = upload(keys, blob, bytes.size());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(server_->count_requests("create"), 1u);
  EXPECT_EQ(logged_parts(server_->requests()), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(stored(keys, bytes.size()) == bytes);

  // A Create record found by an update: forgotten, and the update stops.
  const kdf::Keys k2 = test_keys(14);
  server_->add_fault({{"endpoint", "part"}, {"part", 2}, {"status", 400}});
  ASSERT_FALSE(upload(k2, blob, bytes.size()));
  auto gone = upload(k2, blob, bytes.size(), true);
  EXPECT_EQ(gone.error().kind(), UploadError::Kind::SessionGone);
  EXPECT_EQ(record(k2), nullptr);

  // An Update record found by a new backup: forgotten, and a fresh create follows (refused here,
  // since the backup of these keys is stored).
  server_->add_fault({{"endpoint", "part"}, {"part", 2}, {"status", 400}});
  ASSERT_FALSE(upload(keys, blob, bytes.size(), true));
  ASSERT_NE(record(keys), nullptr);
  EXPECT_EQ(record(keys)->kind, state::ResumeKind::Update);
  server_->clear_requests();
  auto fresh = upload(keys, blob, bytes.size());
  ASSERT_FALSE(fresh);
  EXPECT_TRUE(client_error_of(fresh.error()).is_api_code("exists")) << fresh.error().message();
  EXPECT_EQ(server_->count_requests("create"), 1u);
  EXPECT_EQ(server_->count_requests("update"), 0u);
  EXPECT_EQ(record(keys), nullptr);

  // A fresh session whose part is answered 404 returns the error; nothing is started over.
  const kdf::Keys k404 = test_keys(22);
  server_->clear_requests();
  server_->add_fault({{"endpoint", "part"}, {"status", 404}, {"body", R"({"error":"not_found"})"}});
  auto lost = upload(k404, blob, bytes.size());
  ASSERT_FALSE(lost);
  EXPECT_TRUE(client_error_of(lost.error()).is_api_status(404)) << lost.error().message();
  EXPECT_EQ(server_->count_requests("create"), 1u);
  EXPECT_EQ(logged_parts(server_->requests()), (std::vector<int>{1}));
  ASSERT_NE(record(k404), nullptr);
  EXPECT_TRUE(record(k404)->parts.empty());

  // File checks.
  EXPECT_EQ(upload(k2, blob, 0).error().message(), "protocol error: size must be positive");
  EXPECT_EQ(upload(k2, root_ / "none", 5).error().message(), "blob problem: blob file is missing");
  EXPECT_EQ(upload(k2, blob, 5).error().message(),
            "blob problem: blob length differs from the declared size");
}

TEST_F(ClientServer, RecordAgeFileChangesAndTheSelfCheckUploader) {
  const std::string bytes = pattern(2 * PART_SIZE, 15);
  const auto blob = make_blob(bytes);
  auto interrupted = [&](const kdf::Keys& keys) {
    server_->add_fault({{"endpoint", "part"}, {"part", 2}, {"status", 400}});
    ASSERT_FALSE(upload(keys, blob, bytes.size()));
  };
  auto set_started = [&](const kdf::Keys& keys, std::int64_t age) {
    auto st = state::load_state().value();
    for (auto& r : st.resume)
      if (r.backup_id == keys.lookup_id)
        r.started = time::format_utc_timestamp(time::now_unix_seconds_clamped() - age);
    ASSERT_TRUE(state::save_state(st));
  };
  // Six days old is continued; a second more is not.
  const kdf::Keys young = test_keys(16), old = test_keys(17);
  interrupted(young);
  interrupted(old);
  set_started(young, state::RESUME_MAX_AGE_SECS - 2);  // a little slack for the clock moving on
  set_started(old, state::RESUME_MAX_AGE_SECS + 1);
  server_->clear_requests();
  ASSERT_TRUE(upload(young, blob, bytes.size()));
  EXPECT_EQ(server_->count_requests("create"), 0u);
  ASSERT_TRUE(upload(old, blob, bytes.size()));
  EXPECT_EQ(server_->count_requests("create"), 1u);

  // The file is touched while it is sent: the next part is refused, and the record keeps part 1.
  const kdf::Keys touched = test_keys(18);
  const std::int64_t mtime = fs::status(blob)->mtime;
  UploadOptions o;
  o.progress = [&](std::uint64_t done) {
    if (done == PART_SIZE) (void)fs::set_mtime(blob, mtime + 100);
  };
  auto r = upload_blob(client_, touched, false, blob, bytes.size(), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "blob problem: blob changed while uploading");
  ASSERT_NE(record(touched), nullptr);
  EXPECT_EQ(record(touched)->parts.size(), 1u);
  server_->clear_requests();
  ASSERT_TRUE(upload(touched, blob, bytes.size()));  // the record's time no longer fits
  EXPECT_EQ(logged_parts(server_->requests()), (std::vector<int>{1, 2}));

  // The self-check's uploader: known parts must be 1..k, then the rest is sent.
  const kdf::Keys mem = test_keys(19);
  const std::span<const std::uint8_t> all(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  auto session = create_backup(client_, mem, bytes.size()).value();
  auto p1 = put_part(client_, mem, session, 1, all.first(PART_SIZE)).value();
  EXPECT_EQ(
      upload_parts(client_, mem, bytes.size(), all.subspan(PART_SIZE), session, 3, {p1, PartRef{3, "x"}}, {})
          .error()
          .message(),
      "protocol error: known parts must be numbered 1.. in order");
  EXPECT_EQ(upload_parts(client_, mem, bytes.size(), all, session, 1, {p1}, {}).error().message(),
            "protocol error: known parts do not match start_part");
  UploadSession small = session;
  small.maxParts = 1;
  EXPECT_EQ(upload_parts(client_, mem, bytes.size(), all, small, 1, {}, {}).error().message(),
            "protocol error: size needs more parts than the server allows");
  EXPECT_EQ(upload_parts(client_, mem, bytes.size(), all.subspan(PART_SIZE + 1), session, 2, {p1}, {})
                .error()
                .message(),
            "protocol error: reader ended before the declared size");
  server_->clear_requests();
  std::vector<std::uint64_t> progress;
  auto done = upload_parts(client_, mem, bytes.size(), all.subspan(PART_SIZE), session, 2, {p1},
                           [&](std::uint64_t v) { progress.push_back(v); });
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(progress, (std::vector<std::uint64_t>{PART_SIZE, 2 * PART_SIZE}));
  EXPECT_EQ(logged_parts(server_->requests()), (std::vector<int>{2}));
  EXPECT_TRUE(stored(mem, bytes.size()) == bytes);
}

// The child side of the kill test: uploads and reports each accepted part on stdout.
TEST(ClientChild, Upload) {
  const auto url = platform::get_env("CARRIVO_TEST_CHILD_URL");
  if (!url) GTEST_SKIP() << "runs only as the child of ClientServer.KilledAfterAPartResumes";
  auto c = new_client(*url).value();
  const kdf::Keys keys = test_keys(20);
  const auto blob = fs::path_from_utf8(platform::get_env("CARRIVO_TEST_CHILD_BLOB").value());
  UploadOptions o;
  o.progress = [](std::uint64_t done) {
    std::fputs(fmt::format("done {}\n", done).c_str(), stdout);
    std::fflush(stdout);
  };
  (void)upload_blob(c, keys, false, blob, fs::status(blob)->size, o);
}

TEST_F(ClientServer, KilledAfterAPartResumes) {
  const kdf::Keys keys = test_keys(20);
  const std::string bytes = pattern(5 * PART_SIZE - 3, 20);
  const auto blob = make_blob(bytes);
  const std::uint64_t k = 3;
  // Part k+1 hangs on the server, so the child is killed with exactly k parts recorded.
  server_->add_fault({{"endpoint", "part"}, {"part", k + 1}, {"delay_ms", 20000}});

  platform::process::SpawnOptions o;
  o.argv = {fs::path_to_utf8(testing::built_program("tests/carrivo_tests")),
            "--gtest_filter=ClientChild.Upload"};
  o.env = {{"CARRIVO_TEST_CHILD_URL", server_->base_url()},
           {"CARRIVO_TEST_CHILD_BLOB", fs::path_to_utf8(blob)},
           {"CARRIVO_HOME", fs::path_to_utf8(home_)}};
  o.stdout_mode = platform::process::Stdio::Pipe;
  auto child = platform::process::Child::spawn(o);
  ASSERT_TRUE(child) << child.error().message;
  std::string out;
  const std::string want = fmt::format("done {}\n", k * PART_SIZE);
  while (out.find(want) == std::string::npos) {
    std::uint8_t buf[4096];
    auto n = child->read_stdout(buf, std::chrono::milliseconds(30000));
    ASSERT_TRUE(n && *n > 0) << "child output so far: " << out;
    out.append(reinterpret_cast<const char*>(buf), *n);
    std::erase(out, '\r');  // the child's stdout is in text mode on Windows
  }
  ASSERT_TRUE(child->kill());
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->success());

  // state.json parses and its record matches the pending file.
  const auto* rec = record(keys);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->parts.size(), k);
  EXPECT_EQ(rec->part_sha256.size(), k);
  EXPECT_EQ(rec->blob_path, blob);
  EXPECT_EQ(rec->size, bytes.size());

  server_->clear_faults();
  server_->clear_requests();
  auto r = upload(keys, blob, bytes.size());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(server_->count_requests("create"), 0u);
  for (int n : logged_parts(server_->requests())) EXPECT_GT(n, static_cast<int>(k));
  EXPECT_TRUE(stored(keys, bytes.size()) == bytes);
}

}  // namespace
}  // namespace carrivo::client
