// The stand-in backup server as a real process over HTTP: the API the client relies on, its
// durability across restarts, expiry, token checks and every fault-injection knob.
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/random.hpp"
#include "support/http_client.hpp"
#include "support/pseudo_random.hpp"
#include "support/server_process.hpp"
#include "support/skip.hpp"

namespace carrivo::testing {
namespace {

using json = nlohmann::json;
constexpr std::uint64_t kPart = 8388608;

// A writer's credentials: the bearer token text and the verifier that create sends.
struct Credentials {
  std::string token;
  std::string verifier;
  std::string id;

  static Credentials make() {
    if (sodium_init() < 0) throw std::runtime_error("sodium");
    unsigned char raw[32], digest[32], id_raw[16];
    randombytes_buf(raw, sizeof raw);
    randombytes_buf(id_raw, sizeof id_raw);
    char b64[64], hex_digest[65], hex_id[33];
    sodium_bin2base64(b64, sizeof b64, raw, sizeof raw, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    crypto_hash_sha256(digest, raw, sizeof raw);
    sodium_bin2hex(hex_digest, sizeof hex_digest, digest, sizeof digest);
    sodium_bin2hex(hex_id, sizeof hex_id, id_raw, sizeof id_raw);
    return Credentials{b64, hex_digest, hex_id};
  }
  std::string auth() const { return "Authorization: Bearer " + token; }
};

std::string pattern(std::size_t n, unsigned seed) { return pseudo_random_text(n, seed); }

class ServerTest : public ::testing::Test {
 protected:
  explicit ServerTest(ServerOptions o = {}) : server_(std::move(o)) {}

  std::string url(const std::string& suffix = "") const {
    return server_.base_url() + "/api/backups" + suffix;
  }

  HttpReply create(const Credentials& c, std::uint64_t size) {
    return http("POST", url(), {"Content-Type: application/json"},
                json{{"id", c.id}, {"partSize", kPart}, {"size", size}, {"verifier", c.verifier}}.dump());
  }
  HttpReply update(const Credentials& c, std::uint64_t size) {
    return http("PUT", url("/" + c.id), {c.auth(), "Content-Type: application/json"},
                json{{"partSize", kPart}, {"size", size}}.dump());
  }
  HttpReply part(const Credentials& c, const std::string& upload_id, unsigned n, std::string bytes) {
    return http("PUT", url(fmt::format("/{}/parts/{}", c.id, n)),
                {c.auth(), "x-upload-id: " + upload_id, "Content-Type: application/octet-stream"},
                std::move(bytes));
  }
  HttpReply complete(const Credentials& c, const json& session, const std::vector<std::string>& etags) {
    json parts = json::array();
    for (std::size_t i = 0; i < etags.size(); ++i) parts.push_back({{"etag", etags[i]}, {"n", i + 1}});
    return http(
        "POST", url("/" + c.id + "/complete"), {c.auth(), "Content-Type: application/json"},
        json{{"gen", session.at("gen")}, {"parts", parts}, {"uploadId", session.at("uploadId")}}.dump());
  }
  HttpReply read(const Credentials& c, const std::string& range) {
    return http("GET", url("/" + c.id),
                range.empty() ? std::vector<std::string>{} : std::vector{"Range: " + range});
  }
  HttpReply meta(const Credentials& c) { return http("GET", url("/" + c.id + "/meta")); }

  // Opens a session (create, or update when `replace`), sends every part and completes it.
  json store(const Credentials& c, const std::string& data, bool replace = false) {
    auto s = replace ? update(c, data.size()) : create(c, data.size());
    EXPECT_EQ(s.status, 200) << s.body;
    const json session = json::parse(s.body);
    std::vector<std::string> etags;
    for (std::size_t off = 0, n = 1; off < data.size(); off += kPart, ++n) {
      auto r = part(c, session.at("uploadId"), static_cast<unsigned>(n), data.substr(off, kPart));
      EXPECT_EQ(r.status, 200) << r.body;
      etags.push_back(json::parse(r.body).at("etag"));
    }
    auto done = complete(c, session, etags);
    EXPECT_EQ(done.status, 200) << done.body;
    return json::parse(done.body);
  }

  ServerProcess server_;
};

TEST_F(ServerTest, StoresReadsAndDeletesABackup) {
  const auto c = Credentials::make();
  const std::string data = pattern(kPart + 100, 1);

  auto s = create(c, data.size());
  ASSERT_EQ(s.status, 200) << s.body;
  const json session = json::parse(s.body);
  EXPECT_EQ(session.at("partSize"), kPart);
  EXPECT_GE(session.at("gen").get<std::uint64_t>(), 1u);
  EXPECT_GE(session.at("maxParts").get<std::uint64_t>(), 1280u);
  // An unfinished create does not make the backup exist, and its parts must have the right size.
  EXPECT_EQ(meta(c).status, 404);
  EXPECT_EQ(part(c, session.at("uploadId"), 1, data.substr(0, 100)).status, 400);
  EXPECT_EQ(part(c, session.at("uploadId"), 3, "x").status, 400);

  auto p1 = part(c, session.at("uploadId"), 1, data.substr(0, kPart));
  auto p2 = part(c, session.at("uploadId"), 2, data.substr(kPart));
  ASSERT_EQ(p1.status, 200);
  ASSERT_EQ(p2.status, 200);
  const std::vector<std::string> etags{json::parse(p1.body).at("etag"), json::parse(p2.body).at("etag")};
  EXPECT_EQ(complete(c, session, {etags[1], etags[0]}).status, 400);
  EXPECT_EQ(complete(c, session, {etags[0]}).status, 400);
  auto done = complete(c, session, etags);
  ASSERT_EQ(done.status, 200) << done.body;
  const json info = json::parse(done.body);
  EXPECT_EQ(info.at("size"), data.size());
  EXPECT_EQ(info.at("gen"), session.at("gen"));
  // A complete repeated after a lost reply gets the same answer.
  auto again = complete(c, session, etags);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(json::parse(again.body), info);
  // Only the same request gets it: another parts list is no repeat of the finished one.
  for (const auto& other : std::vector<std::vector<std::string>>{{}, {etags[0]}, {etags[1], etags[0]}}) {
    auto refused = complete(c, session, other);
    EXPECT_EQ(refused.status, 400) << other.size();
    EXPECT_EQ(json::parse(refused.body).at("error"), "invalid_parts");
  }

  auto m = meta(c);
  ASSERT_EQ(m.status, 200);
  const json mj = json::parse(m.body);
  EXPECT_EQ(mj.at("size"), data.size());
  EXPECT_EQ(mj.at("gen"), info.at("gen"));
  EXPECT_EQ(mj.at("created"), info.at("created"));
  EXPECT_EQ(mj.at("created").get<std::string>().size(), 20u);
  for (const char* k : {"updated", "last_used"}) EXPECT_TRUE(mj.at(k).is_string());

  struct Case {
    std::string range;
    long status;
    std::string content_range;
    std::uint64_t first, length;
  };
  const std::uint64_t size = data.size();
  const std::vector<Case> cases = {
      {"bytes=-48", 206, fmt::format("bytes {}-{}/{}", size - 48, size - 1, size), size - 48, 48},
      {"bytes=0-31", 206, fmt::format("bytes 0-31/{}", size), 0, 32},
      {fmt::format("bytes={}-{}", kPart - 10, kPart + 9), 206,
       fmt::format("bytes {}-{}/{}", kPart - 10, kPart + 9, size), kPart - 10, 20},
      {fmt::format("bytes={}-{}", size - 1, size + 50), 206,
       fmt::format("bytes {}-{}/{}", size - 1, size - 1, size), size - 1, 1},
      {"", 200, "", 0, size},
  };
  std::optional<std::string> etag;
  for (const auto& k : cases) {
    auto r = read(c, k.range);
    EXPECT_EQ(r.status, k.status) << k.range;
    EXPECT_EQ(r.header("Content-Range").value_or(""), k.content_range) << k.range;
    EXPECT_TRUE(r.body == data.substr(k.first, k.length)) << k.range;
    ASSERT_TRUE(r.header("ETag")) << k.range;
    if (!etag) etag = r.header("ETag");
    EXPECT_EQ(r.header("ETag"), etag) << "one version, one ETag";
  }
  auto beyond = read(c, fmt::format("bytes={}-{}", size, size + 10));
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.header("ETag"), etag);
  // A small file answers a suffix read longer than itself with all of it.
  const auto small = Credentials::make();
  store(small, pattern(30, 2));
  auto whole = read(small, "bytes=-48");
  EXPECT_EQ(whole.status, 206);
  EXPECT_EQ(whole.header("Content-Range"), "bytes 0-29/30");

  EXPECT_EQ(http("POST", url("/" + c.id + "/touch"), {c.auth()}).status, 204);
  EXPECT_EQ(http("DELETE", url("/" + c.id), {c.auth()}).status, 204);
  EXPECT_EQ(read(c, "bytes=-48").status, 404);
  EXPECT_EQ(meta(c).status, 404);
  auto gone = http("DELETE", url("/" + c.id), {c.auth()});
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(json::parse(gone.body).at("error"), "not_found");
}

TEST_F(ServerTest, RefusesWritesWithoutTheRightToken) {
  const auto c = Credentials::make();
  store(c, "hello");
  auto other = Credentials::make();
  other.id = c.id;
  const std::string malformed = "Authorization: Bearer " + c.token.substr(0, 42) + "!";
  const std::vector<std::string> refused = {
      "", other.auth(), malformed, "Authorization: Bearer " + c.verifier, "Authorization: " + c.token};
  for (const auto& auth : refused) {
    std::vector<std::string> h;
    if (!auth.empty()) h.push_back(auth);
    auto with = [&](std::vector<std::string> more) {
      more.insert(more.end(), h.begin(), h.end());
      return more;
    };
    EXPECT_EQ(http("POST", url("/" + c.id + "/touch"), h).status, 401) << auth;
    EXPECT_EQ(http("DELETE", url("/" + c.id), h).status, 401) << auth;
    auto u = http("PUT", url("/" + c.id), with({"Content-Type: application/json"}),
                  json{{"partSize", kPart}, {"size", 5}}.dump());
    EXPECT_EQ(u.status, 401) << auth;
    EXPECT_EQ(json::parse(u.body).at("error"), "unauthorized");
  }
  EXPECT_EQ(http("POST", url("/" + c.id + "/touch"), {"Authorization: bearer " + c.token}).status, 204);
  // Parts and complete of an open session check the token too.
  auto s = json::parse(update(c, 5).body);
  EXPECT_EQ(part(other, s.at("uploadId"), 1, "world").status, 401);
  auto p = part(c, s.at("uploadId"), 1, "world");
  ASSERT_EQ(p.status, 200);
  EXPECT_EQ(complete(other, s, {json::parse(p.body).at("etag")}).status, 401);
  EXPECT_EQ(read(c, "").body, "hello");

  // Create of a taken id.
  auto taken = create(other, 5);
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(json::parse(taken.body).at("error"), "exists");
  // Malformed creates.
  auto bad = [&](json body) {
    return http("POST", url(), {"Content-Type: application/json"}, body.dump()).status;
  };
  const json good{{"id", Credentials::make().id}, {"partSize", kPart}, {"size", 5}, {"verifier", c.verifier}};
  EXPECT_EQ(bad(good), 200);
  for (auto [key, value] : std::vector<std::pair<std::string, json>>{{"partSize", 4194304},
                                                                     {"size", 0},
                                                                     {"size", kPart * 10001},
                                                                     {"size", -1},
                                                                     {"verifier", "ABC"},
                                                                     {"id", "a-b"}}) {
    json b = good;
    b["id"] = Credentials::make().id;
    b[key] = value;
    EXPECT_EQ(bad(b), 400) << key << "=" << value;
  }
}

TEST_F(ServerTest, UpdateReplacesTheFileUnderANewEtag) {
  const auto c = Credentials::make();
  const json first = store(c, pattern(1000, 3));
  auto before = read(c, "bytes=-48");
  const json second = store(c, pattern(500, 4), true);
  EXPECT_EQ(second.at("gen"), first.at("gen").get<std::uint64_t>() + 1);
  EXPECT_EQ(second.at("created"), first.at("created"));
  auto after = read(c, "bytes=-48");
  ASSERT_TRUE(before.header("ETag") && after.header("ETag"));
  EXPECT_NE(*before.header("ETag"), *after.header("ETag"));
  EXPECT_EQ(after.header("Content-Range"), "bytes 452-499/500");
  EXPECT_TRUE(after.body == pattern(500, 4).substr(452));
  // The shrunk file answers a range beyond its new end with 416.
  EXPECT_EQ(read(c, "bytes=600-700").status, 416);
  // A session opened before another update completed is outdated.
  auto stale = json::parse(update(c, 5).body);
  store(c, "fresh", true);
  auto p = part(c, stale.at("uploadId"), 1, "stale");
  ASSERT_EQ(p.status, 200);
  auto refused = complete(c, stale, {json::parse(p.body).at("etag")});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(json::parse(refused.body).at("error"), "upload_state");
  EXPECT_EQ(read(c, "").body, "fresh");
}

TEST_F(ServerTest, TwoUploadsOfOnePartAtOnceStoreOneOfThemWhole) {
  // A part sent again while its first upload still streams (a client that gave up on a stalled
  // reply) must not leave bytes of both under the mark of one: the second waits for the first.
  const auto c = Credentials::make();
  constexpr std::size_t kLen = std::size_t{3} << 20;
  const json s = json::parse(create(c, kLen).body);
  const std::string upload_id = s.at("uploadId");
  const std::string first = pattern(kLen, 50), second = pattern(kLen, 51);
  RawConnection slow(server_.base_url());
  ASSERT_TRUE(slow.send(fmt::format("PUT /api/backups/{}/parts/1 HTTP/1.1\r\nHost: t\r\n{}\r\nx-upload-id: {}\r\n"
                                    "Content-Type: application/octet-stream\r\nContent-Length: {}\r\n"
                                    "Connection: close\r\n\r\n",
                                    c.id, c.auth(), upload_id, kLen) +
                        first.substr(0, kLen / 2)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  HttpReply again;
  std::thread other([&] { again = part(c, upload_id, 1, second); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(slow.send(first.substr(kLen / 2)));
  const auto got = slow.receive(std::chrono::seconds(20));
  other.join();
  EXPECT_TRUE(got.bytes.starts_with("HTTP/1.1 200")) << got.bytes;
  ASSERT_EQ(again.status, 200) << again.body;
  const auto done = complete(c, s, {json::parse(again.body).at("etag")});
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_TRUE(read(c, "").body == second);
}

TEST_F(ServerTest, ReadsDuringAnUpdateSeeOneVersionWhole) {
  const auto c = Credentials::make();
  const std::string old_data = pattern(3 * kPart, 10), new_data = pattern(3 * kPart, 11);
  store(c, old_data);
  const auto old_etag = read(c, "bytes=0-0").header("ETag");
  std::atomic<bool> done{false};
  std::vector<HttpReply> seen;
  std::thread reader([&] {
    while (!done) seen.push_back(read(c, fmt::format("bytes={}-{}", kPart - 4096, 2 * kPart + 4095)));
  });
  store(c, new_data, true);
  // The reader thread owns `seen` until it is joined.
  auto last = read(c, fmt::format("bytes={}-{}", kPart - 4096, 2 * kPart + 4095));
  done = true;
  reader.join();
  seen.push_back(std::move(last));
  const std::size_t from = kPart - 4096, len = kPart + 8192;
  for (const auto& r : seen) {
    ASSERT_EQ(r.status, 206);
    const std::string& expected = r.header("ETag") == old_etag ? old_data : new_data;
    EXPECT_TRUE(r.body == expected.substr(from, len)) << "a read mixed two versions";
  }
  EXPECT_NE(seen.back().header("ETag"), old_etag);
}

TEST_F(ServerTest, SessionsAndBackupsSurviveARestart) {
  const auto c = Credentials::make();
  const auto kept = Credentials::make();
  store(kept, "kept across restarts");
  const std::string data = pattern(kPart + 7, 5);
  auto s = json::parse(create(c, data.size()).body);
  auto p1 = part(c, s.at("uploadId"), 1, data.substr(0, kPart));
  ASSERT_EQ(p1.status, 200);

  server_.restart();
  EXPECT_EQ(read(kept, "").body, "kept across restarts");
  auto p2 = part(c, s.at("uploadId"), 2, data.substr(kPart));
  ASSERT_EQ(p2.status, 200) << p2.body;
  auto done = complete(c, s, {json::parse(p1.body).at("etag"), json::parse(p2.body).at("etag")});
  ASSERT_EQ(done.status, 200) << done.body;
  server_.restart();
  EXPECT_TRUE(read(c, "").body == data);
  // What a crash leaves behind (temporary files, a folder whose record never landed) is swept at
  // start; the stored backups stay.
  const auto root = server_.data_dir();
  std::filesystem::create_directories(root / "backups" / "halfmade");
  std::ofstream(root / "backups" / "halfmade" / "g1-00.blob") << "orphan";
  std::ofstream(root / "backups" / c.id / "tmp-0001") << "partial";
  server_.restart();
  EXPECT_FALSE(std::filesystem::exists(root / "backups" / "halfmade"));
  EXPECT_FALSE(std::filesystem::exists(root / "backups" / c.id / "tmp-0001"));
  EXPECT_TRUE(read(c, "").body == data);
  // Names that are not a backup id's are not the server's to clear.
  std::ofstream(root / "backups" / "notes.txt") << "mine";
  std::filesystem::create_directories(root / "backups" / "not-an-id");
  server_.restart();
  EXPECT_TRUE(std::filesystem::exists(root / "backups" / "notes.txt"));
  EXPECT_TRUE(std::filesystem::exists(root / "backups" / "not-an-id"));
  // An unknown session is gone.
  auto unknown = part(c, std::string(32, 'a'), 1, "x");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(json::parse(unknown.body).at("error"), "not_found");
}

TEST_F(ServerTest, ACompleteWhoseSessionRecordACrashTookIsAnsweredAgain) {
  // A crash between the backup's record and the session's leaves the session as the complete
  // began it: its file linked in as the stored version, its marks in place. The complete repeated
  // after the restart (its first reply never came) gets the answer that reply carried.
  const auto c = Credentials::make();
  const std::string data = pattern(kPart + 9, 60);
  const json s = json::parse(create(c, data.size()).body);
  const std::string upload_id = s.at("uploadId");
  std::vector<std::string> etags;
  for (unsigned n = 1; n <= 2; ++n) {
    auto r = part(c, upload_id, n, data.substr((n - 1) * kPart, kPart));
    ASSERT_EQ(r.status, 200) << r.body;
    etags.push_back(json::parse(r.body).at("etag"));
  }
  auto first = complete(c, s, etags);
  ASSERT_EQ(first.status, 200) << first.body;

  server_.kill();
  const auto session_dir = server_.data_dir() / "uploads" / upload_id;
  const auto backup_dir = server_.data_dir() / "backups" / c.id;
  const json stored = json::parse(platform::fs::read_file(backup_dir / "backup.json").value());
  json session = json::parse(platform::fs::read_file(session_dir / "session.json").value());
  session["completed"] = false;
  session["completedCreated"] = 0;
  session["completedParts"] = json::array();
  session["committing"] = stored.at("version");
  std::ofstream(session_dir / "session.json", std::ios::binary | std::ios::trunc) << session.dump();
  for (unsigned n = 1; n <= 2; ++n) {
    const std::string hash = etags[n - 1].substr(1, 64);
    std::ofstream(session_dir / fmt::format("{}.{}.part", n, hash));
  }
  std::filesystem::create_hard_link(backup_dir / (stored.at("version").get<std::string>() + ".blob"),
                                    session_dir / "data");
  server_.start();

  // Its file is the stored version: no part of the session is taken any more.
  EXPECT_EQ(part(c, upload_id, 1, pattern(kPart, 61)).status, 409);
  EXPECT_TRUE(read(c, "").body == data);
  auto again = complete(c, s, etags);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(json::parse(again.body), json::parse(first.body));
  EXPECT_TRUE(read(c, "").body == data);
  EXPECT_FALSE(std::filesystem::exists(session_dir / "data"));
}

TEST_F(ServerTest, ARecordThatDoesNotParseKeepsItsBackup) {
  // A damaged record may stand for a backup a client was told is stored: it stays, with its
  // file, and answers 500 until it is mended; the backups beside it are served as before.
  const auto neighbour = Credentials::make();
  store(neighbour, "neighbour");
  const auto root = server_.data_dir();
  const std::vector<std::pair<std::string, std::string>> damages = {
      {"truncated", R"({"id":"x","verifier":)"},
      {"a field of the wrong type", ""},  // filled in below from the real record
      {"not JSON at all", "\x00\x01"},
  };
  for (const auto& [what, text] : damages) {
    const auto c = Credentials::make();
    const std::string data = pattern(1000, 21);
    store(c, data);
    const auto record = root / "backups" / c.id / "backup.json";
    const std::string good = platform::fs::read_file(record).value_or("");
    std::string bad = text;
    if (bad.empty()) {
      json j = json::parse(good);
      j["size"] = std::to_string(j.at("size").get<std::uint64_t>());
      bad = j.dump();
    }
    std::ofstream(record, std::ios::binary | std::ios::trunc) << bad;
    server_.restart();
    EXPECT_EQ(meta(c).status, 500) << what;
    EXPECT_EQ(read(c, "bytes=0-9").status, 500) << what;
    EXPECT_EQ(create(c, 5).status, 500) << what << ": the id is not free";
    EXPECT_EQ(read(neighbour, "").body, "neighbour") << what;
    server_.restart();
    std::ofstream(record, std::ios::binary | std::ios::trunc) << good;
    server_.restart();
    EXPECT_TRUE(read(c, "").body == data) << what << ": the stored file survived";
  }
  // A record that is there but cannot be read is no missing backup either.
  const auto c = Credentials::make();
  store(c, "unreadable");
  const auto record = root / "backups" / c.id / "backup.json";
  const auto aside = root / "backups" / c.id / "record.aside";
  std::filesystem::rename(record, aside);
  std::filesystem::create_directories(record);
  server_.restart();
  EXPECT_EQ(meta(c).status, 500);
  std::filesystem::remove(record);
  std::filesystem::rename(aside, record);
  server_.restart();
  EXPECT_EQ(read(c, "").body, "unreadable");
}

class ClockedServerTest : public ServerTest {
 protected:
  static constexpr std::int64_t kStart = 1800000000;
  ClockedServerTest() : ServerTest(ServerOptions{true, std::to_string(kStart), {}}) {}
};

TEST_F(ClockedServerTest, BackupsExpire180DaysAfterLastUseAndSessionsAfterAWeek) {
  constexpr std::int64_t kDay = 86400;
  const auto c = Credentials::make();
  store(c, "expiring");
  EXPECT_EQ(json::parse(meta(c).body).at("created"), "2027-01-15T08:00:00Z");
  auto s = json::parse(update(c, 3).body);

  server_.set_now(kStart + 150 * kDay);
  EXPECT_EQ(http("POST", url("/" + c.id + "/touch"), {c.auth()}).status, 204);
  EXPECT_EQ(json::parse(meta(c).body).at("last_used"), "2027-06-14T08:00:00Z");
  // The update session opened at the start is older than a week now.
  EXPECT_EQ(part(c, s.at("uploadId"), 1, "abc").status, 404);

  server_.set_now(kStart + 330 * kDay - 1);
  EXPECT_EQ(meta(c).status, 200);
  server_.set_now(kStart + 330 * kDay);
  EXPECT_EQ(meta(c).status, 404);
  EXPECT_EQ(read(c, "bytes=-48").status, 404);
  // Gone for good: an earlier clock does not bring it back.
  server_.set_now(kStart);
  EXPECT_EQ(meta(c).status, 404);
  EXPECT_EQ(create(c, 3).status, 200);
}

TEST_F(ClockedServerTest, AbandonedUploadsAreSweptOnceExpired) {
  // Parts nobody completes would stay for good, and on a full disk keep later uploads failing.
  constexpr std::int64_t kDay = 86400;
  const auto c = Credentials::make();
  auto s = json::parse(create(c, kPart + 1).body);
  ASSERT_EQ(part(c, s.at("uploadId"), 1, pattern(kPart, 30)).status, 200);
  const auto folder = server_.data_dir() / "uploads" / s.at("uploadId").get<std::string>();
  ASSERT_TRUE(std::filesystem::exists(folder));

  server_.set_now(kStart + 6 * kDay);
  EXPECT_EQ(create(Credentials::make(), 5).status, 200);
  EXPECT_TRUE(std::filesystem::exists(folder)) << "a session of six days is still resumable";
  server_.set_now(kStart + 8 * kDay);
  EXPECT_EQ(create(Credentials::make(), 5).status, 200);
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(ServerTest, ScriptedRepliesAndDroppedConnections) {
  const auto c = Credentials::make();
  store(c, pattern(1000, 6));
  server_.clear_requests();

  // Twice 503 with a body, then the real reply.
  server_.add_fault({{"endpoint", "meta"},
                     {"times", 2},
                     {"status", 503},
                     {"body", "<html>busy</html>"},
                     {"content_type", "text/html"}});
  for (int i = 0; i < 2; ++i) {
    auto r = meta(c);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "<html>busy</html>");
  }
  EXPECT_EQ(meta(c).status, 200);

  // skip lets requests through first; part filters by part number.
  server_.add_fault({{"endpoint", "read"}, {"skip", 1}, {"status", 204}});
  EXPECT_EQ(read(c, "bytes=0-9").status, 206);
  EXPECT_EQ(read(c, "bytes=0-9").status, 204);
  EXPECT_EQ(read(c, "bytes=0-9").status, 206);

  // Closed without any reply.
  server_.add_fault({{"endpoint", "read"}, {"close", true}});
  auto closed = read(c, "bytes=0-9");
  EXPECT_EQ(closed.status, 0);
  EXPECT_NE(closed.curl_code, 0);

  // Reply head and the first 100 body bytes, then the connection ends.
  server_.add_fault({{"endpoint", "read"}, {"drop_after", 100}});
  auto cut = read(c, "");
  EXPECT_EQ(cut.status, 200);
  EXPECT_NE(cut.curl_code, 0);
  EXPECT_EQ(cut.body.size(), 100u);

  // A body that stalls past the reader's time-out.
  server_.add_fault({{"endpoint", "meta"}, {"stall_after", 5}, {"stall_ms", 3000}});
  auto stalled = http("GET", url("/" + c.id + "/meta"), {}, {}, 500);
  EXPECT_EQ(stalled.status, 200);
  EXPECT_NE(stalled.curl_code, 0);
  EXPECT_EQ(stalled.body.size(), 5u);

  // apply: the request takes effect, then its reply is lost.
  const auto d = Credentials::make();
  server_.add_fault({{"endpoint", "create"}, {"apply", true}, {"close", true}});
  EXPECT_EQ(create(d, 5).status, 0);
  EXPECT_EQ(server_.count_requests("create"), 1u);
  auto log = server_.requests();
  EXPECT_EQ(log.back().at("status"), 0);
  EXPECT_EQ(log.front().at("endpoint"), "meta");
  EXPECT_EQ(log.front().at("status"), 503);

  // A rule for one part number; a refused part leaves the connection usable.
  auto s = json::parse(create(d, kPart + 1).body);
  server_.add_fault(
      {{"endpoint", "part"}, {"part", 2}, {"status", 502}, {"body", R"({"error":"upstream_error"})"}});
  EXPECT_EQ(part(d, s.at("uploadId"), 1, pattern(kPart, 7)).status, 200);
  EXPECT_EQ(part(d, s.at("uploadId"), 2, "x").status, 502);
  EXPECT_EQ(part(d, s.at("uploadId"), 2, "x").status, 200);

  // Rules that never fire stay listed until cleared.
  server_.add_fault({{"endpoint", "touch"}, {"times", -1}, {"status", 500}});
  EXPECT_EQ(http("POST", url("/" + c.id + "/touch"), {c.auth()}).status, 500);
  EXPECT_EQ(http("POST", url("/" + c.id + "/touch"), {c.auth()}).status, 500);
  server_.clear_faults();
  EXPECT_EQ(http("POST", url("/" + c.id + "/touch"), {c.auth()}).status, 204);
  EXPECT_THROW(server_.add_fault({{"endpoint", "nowhere"}}), std::runtime_error);
  EXPECT_THROW(server_.add_fault({{"endpoint", "meta"}, {"stauts", 500}}), std::runtime_error);
}

TEST_F(ServerTest, RangedReadFaults) {
  const auto c = Credentials::make();
  const std::string data = pattern(100, 8);
  store(c, data);
  const auto etag = read(c, "bytes=-48").header("ETag");
  ASSERT_TRUE(etag);

  server_.add_fault({{"endpoint", "read"}, {"omit_etag", true}});
  EXPECT_FALSE(read(c, "bytes=0-9").header("ETag"));
  EXPECT_EQ(read(c, "bytes=0-9").header("ETag"), etag);

  server_.add_fault({{"endpoint", "read"}, {"ignore_range", true}});
  auto whole = read(c, "bytes=-48");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, data);
  EXPECT_FALSE(whole.header("Content-Range"));

  server_.add_fault({{"endpoint", "read"}, {"content_range", "bytes 10-57/100"}});
  auto wrong = read(c, "bytes=-48");
  EXPECT_EQ(wrong.status, 206);
  EXPECT_EQ(wrong.header("Content-Range"), "bytes 10-57/100");
  EXPECT_EQ(wrong.body, data.substr(52));

  // The file is stored again after the second read: the third sees a new ETag, same bytes.
  server_.add_fault({{"endpoint", "read"}, {"skip", 1}, {"replace", true}});
  EXPECT_EQ(read(c, "bytes=0-9").header("ETag"), etag);
  auto before_swap = read(c, "bytes=0-99");
  EXPECT_EQ(before_swap.header("ETag"), etag);
  EXPECT_EQ(before_swap.body, data);
  auto swapped = read(c, "bytes=0-9");
  ASSERT_TRUE(swapped.header("ETag"));
  EXPECT_NE(swapped.header("ETag"), etag);
  EXPECT_EQ(swapped.body, data.substr(0, 10));

  // Shrunk to 40 bytes: a range past the new end is 416 under the newer ETag.
  server_.add_fault({{"endpoint", "read"}, {"replace_size", 40}});
  const auto pinned = read(c, "bytes=0-9").header("ETag");
  auto shrunk = read(c, "bytes=50-59");
  EXPECT_EQ(shrunk.status, 416);
  EXPECT_NE(shrunk.header("ETag"), pinned);
  EXPECT_EQ(json::parse(meta(c).body).at("size"), 40);
}

TEST_F(ServerTest, DeleteCanPretendAndKeepTheBackup) {
  const auto c = Credentials::make();
  store(c, "still here");
  server_.add_fault({{"endpoint", "delete"}, {"keep", true}});
  EXPECT_EQ(http("DELETE", url("/" + c.id), {c.auth()}).status, 204);
  EXPECT_EQ(read(c, "").body, "still here");
  EXPECT_EQ(http("DELETE", url("/" + c.id), {c.auth()}).status, 204);
  EXPECT_EQ(read(c, "").status, 404);
}

TEST_F(ServerTest, BodiesAreCappedHoweverTheyAreFramed) {
  // A chunked body has no declared length; read whole it takes the server's memory.
  constexpr std::uint64_t kOffered = std::uint64_t{256} << 20;
  std::uint64_t sent = 0;
  auto chunked = http_chunked("POST", url(), {"Content-Type: application/json"}, kOffered, sent);
  EXPECT_EQ(chunked.status, 411) << chunked.error;
  EXPECT_LT(sent, kOffered);

  // Lengths no client sends: each is answered at once and ends its connection, unread.
  const auto c = Credentials::make();
  const std::string part_head = "PUT /api/backups/" + c.id + "/parts/1 HTTP/1.1\r\nHost: t\r\n";
  const std::string create_head = "POST /api/backups HTTP/1.1\r\nHost: t\r\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {part_head + "Content-Length: -1\r\n\r\n", "HTTP/1.1 400"},
      {part_head + "Content-Length: 123456789012345678901234\r\n\r\n", "HTTP/1.1 400"},
      {part_head + "Content-Length: 8388609\r\n\r\n", "HTTP/1.1 413"},
      {create_head + "Content-Length: 18446744073709551615\r\n\r\n", "HTTP/1.1 413"},
      {create_head + "Content-Length: 3000000\r\n\r\n{", "HTTP/1.1 413"},
      {create_head + "Content-Length: 5\r\nContent-Length: 7\r\n\r\n", "HTTP/1.1 400"},
      {create_head + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 411"},
  };
  for (const auto& [head, status] : cases) {
    RawConnection conn(server_.base_url());
    ASSERT_TRUE(conn.send(head));
    const auto got = conn.receive(std::chrono::seconds(10));
    EXPECT_TRUE(got.bytes.starts_with(status)) << head << "\n" << got.bytes;
    EXPECT_TRUE(got.closed) << head;
  }

  // A part refused for its declared length is not read to that length either.
  auto s = json::parse(create(c, 5).body);
  RawConnection conn(server_.base_url());
  ASSERT_TRUE(conn.send(part_head + c.auth() + "\r\nx-upload-id: " + s.at("uploadId").get<std::string>() +
                        "\r\nContent-Length: 8388608\r\n\r\n12345"));
  const auto got = conn.receive(std::chrono::seconds(10));
  EXPECT_TRUE(got.bytes.starts_with("HTTP/1.1 400")) << got.bytes;
  EXPECT_NE(got.bytes.find("bad_part"), std::string::npos) << got.bytes;
  EXPECT_TRUE(got.closed);
  // The session goes on as before.
  auto p = part(c, s.at("uploadId"), 1, "12345");
  ASSERT_EQ(p.status, 200);
  ASSERT_EQ(complete(c, s, {json::parse(p.body).at("etag")}).status, 200);
  EXPECT_EQ(read(c, "").body, "12345");
}

TEST_F(ServerTest, AcknowledgedWritesFlushTheirFolder) {
  // A rename is durable only once the folder that holds the new name is flushed.
  CARRIVO_SKIP_ON_WINDOWS("strace traces Linux system calls");
  if (!std::filesystem::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  const auto trace = server_.data_dir().parent_path() /
                     fmt::format("carrivo-server-trace-{}-{:016x}", platform::current_pid(),
                                 platform::thread_random_u64());
  platform::process::SpawnOptions o;
  o.argv = {"/usr/bin/strace", "-f", "-qq", "-y", "-e", "trace=rename,renameat,renameat2,fsync,fdatasync,open,openat",
            "-o", trace.string(), "-p", std::to_string(server_.pid())};
  o.stdin_mode = platform::process::Stdio::Null;
  o.stdout_mode = platform::process::Stdio::Null;
  o.stderr_mode = platform::process::Stdio::Null;
  auto tracer = platform::process::Child::spawn(o);
  ASSERT_TRUE(tracer) << tracer.error().message;
  auto read_trace = [&] { return platform::fs::read_file(trace).value_or(""); };
  // Attaching takes a moment: creates (each writes a session record) until one shows in the trace.
  for (int i = 0; i < 200 && read_trace().find("session.json") == std::string::npos; ++i) {
    create(Credentials::make(), 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto c = Credentials::make();
  store(c, pattern(kPart + 10, 40));
  store(c, pattern(100, 41), true);
  EXPECT_EQ(http("POST", url("/" + c.id + "/touch"), {c.auth()}).status, 204);
  server_.kill();  // the tracer ends with the server it traces
  (void)tracer->wait();
  const std::string text = read_trace();
  std::filesystem::remove(trace);

  // Every rename into the data folder is followed by an fsync of the folder that holds its target.
  const std::regex rename_re(R"re(rename(?:at2?)?\((?:AT_FDCWD, )?"([^"]+)", (?:AT_FDCWD, )?"([^"]+)")re");
  const std::regex fsync_re(R"re(f(?:data)?sync\(\d+<([^>]+)>)re");
  const std::string root = server_.data_dir().string();
  std::vector<std::pair<std::size_t, std::string>> renames, fsyncs;
  for (std::sregex_iterator it(text.begin(), text.end(), rename_re), end; it != end; ++it) {
    const std::string target = (*it)[2];
    if (target.starts_with(root)) {
      renames.emplace_back(it->position(), std::filesystem::path(target).parent_path().string());
    }
  }
  for (std::sregex_iterator it(text.begin(), text.end(), fsync_re), end; it != end; ++it) {
    fsyncs.emplace_back(it->position(), (*it)[1]);
  }
  ASSERT_GE(renames.size(), 6u) << text;
  for (const auto& [at, folder] : renames) {
    const bool flushed = std::any_of(fsyncs.begin(), fsyncs.end(),
                                     [&](const auto& f) { return f.first > at && f.second == folder; });
    EXPECT_TRUE(flushed) << "no fsync of " << folder << " after the rename at " << at;
  }
  // A part's mark (an empty file, its hash in its name) is made only after the session's file holds
  // the part's bytes, and its folder is flushed after it.
  const std::regex create_re(R"re(open(?:at)?\((?:AT_FDCWD(?:<[^>]*>)?, )?"([^"]+\.part)", [^)]*O_CREAT)re");
  std::size_t marks = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), create_re), end; it != end; ++it) {
    const std::filesystem::path mark = std::string((*it)[1]);
    ++marks;
    const std::string data = (mark.parent_path() / "data").string();
    const std::string folder = mark.parent_path().string();
    const auto at = static_cast<std::size_t>(it->position());
    EXPECT_TRUE(std::any_of(fsyncs.begin(), fsyncs.end(),
                            [&](const auto& f) { return f.first < at && f.second == data; }))
        << "no fsync of " << data << " before the mark " << mark;
    EXPECT_TRUE(std::any_of(fsyncs.begin(), fsyncs.end(),
                            [&](const auto& f) { return f.first > at && f.second == folder; }))
        << "no fsync of " << folder << " after the mark " << mark;
  }
  EXPECT_EQ(marks, 3u) << text;
}

class ImpatientServerTest : public ServerTest {
 protected:
  ImpatientServerTest() : ServerTest(ServerOptions{false, {}, {"--head-timeout", "2"}}) {}
};

TEST_F(ImpatientServerTest, SlowHeadsDoNotStopTheServer) {
  // More connections than workers, each dripping a byte of its head every quarter second: every
  // byte comes well within the read time-out, the head never ends.
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<RawConnection>(server_.base_url()));
    ASSERT_TRUE(slow.back()->send("GET /api/backups/abc/meta HTTP/1.1\r\n"));
  }
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    for (int round = 0; round < 60 && !stop; ++round) {
      for (auto& c : slow) (void)c->send("X");
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  auto answered = http("GET", url("/abc/meta"), {}, {}, 12000);
  stop = true;
  drip.join();
  EXPECT_EQ(answered.status, 404) << answered.error;
  for (auto& c : slow) EXPECT_TRUE(c->receive(std::chrono::seconds(5)).closed);
}

class CappedServerTest : public ServerTest {
 protected:
  CappedServerTest()
      : ServerTest(ServerOptions{false, {}, {"--max-connections", "40", "--head-timeout", "300"}}) {}
};

TEST_F(CappedServerTest, ConnectionsBeyondTheCapAreAnsweredBusyAtOnce) {
  // Beyond the connections the server holds (served, or waiting for one of its 32 workers), a
  // connection is answered 503 at once instead of joining a queue without end.
  std::vector<std::unique_ptr<RawConnection>> many;
  for (int i = 0; i < 60; ++i) {
    many.push_back(std::make_unique<RawConnection>(server_.base_url()));
    // A head begun keeps a held connection held (an idle one is closed after a few seconds).
    (void)many.back()->send("GET /api/backups/abc/meta HTTP/1.1\r\n");
  }
  // The server accepts in its own time: look again until the 20 beyond the cap have their answer.
  std::vector<std::string> got(many.size());
  std::size_t busy = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (busy < 20 && std::chrono::steady_clock::now() < until) {
    for (std::size_t i = 0; i < many.size(); ++i) {
      if (got[i].starts_with("HTTP/1.1 503")) continue;
      got[i] += many[i]->receive(std::chrono::milliseconds(5)).bytes;
      if (got[i].starts_with("HTTP/1.1 503")) {
        ++busy;
        EXPECT_NE(got[i].find(R"("error":"busy")"), std::string::npos) << got[i];
      }
    }
  }
  EXPECT_EQ(busy, 20u);
  many.clear();
  EXPECT_EQ(http("GET", url("/abc/meta")).status, 404);
}

class PlainServerTest : public ServerTest {
 protected:
  PlainServerTest() : ServerTest(ServerOptions{false, {}, {}}) {}
};

TEST_F(PlainServerTest, HasNoFaultInjectionWithoutTheTestFlag) {
  auto r = http("POST", server_.base_url() + "/_test/faults", {"Content-Type: application/json"},
                R"({"endpoint":"meta","status":500})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(http("GET", server_.base_url() + "/_test/requests").status, 404);
  EXPECT_EQ(http("POST", server_.base_url() + "/_test/clock", {}, R"({"now":0})").status, 404);
  const auto c = Credentials::make();
  store(c, "plain");
  EXPECT_EQ(meta(c).status, 200);
}

TEST(ServerScript, FaultScriptLoadsAtStartAndNeedsTheTestFlag) {
  const auto script = std::filesystem::path(platform::temp_dir()) /
                      fmt::format("carrivo-fault-script-{}.json", platform::current_pid());
  {
    std::ofstream out(script);
    out << R"([{"endpoint":"meta","times":-1,"status":507,"body":"{\"error\":\"budget_exceeded\"}"}])";
  }
  {
    ServerProcess server(ServerOptions{true, {}, {"--fault-script", script.string()}});
    auto r = http("GET", server.base_url() + "/api/backups/abc/meta");
    EXPECT_EQ(r.status, 507);
    EXPECT_EQ(r.body, R"({"error":"budget_exceeded"})");
  }
  EXPECT_THROW(ServerProcess(ServerOptions{false, {}, {"--fault-script", script.string()}}),
               std::runtime_error);
  std::filesystem::remove(script);
}

TEST(ServerPort, ASecondServerCannotTakeThePortOfARunningOne) {
  // A shared port would hand some of one client's connections to the other server and its data.
  ServerProcess first(ServerOptions{false, {}, {}});
  const auto dir =
      std::filesystem::path(platform::temp_dir()) /
      fmt::format("carrivo-server-port-{}-{:016x}", platform::current_pid(), platform::thread_random_u64());
  platform::process::SpawnOptions o;
  o.argv = {built_program("carrivo-server").string(),
            "--data",
            dir.string(),
            "--host",
            "127.0.0.1",
            "--port",
            std::to_string(first.port())};
  o.stdin_mode = platform::process::Stdio::Null;
  o.stdout_mode = platform::process::Stdio::Pipe;
  o.stderr_mode = platform::process::Stdio::Null;
  auto second = platform::process::Child::spawn(o);
  ASSERT_TRUE(second) << second.error().message;
  std::uint8_t buf[256];
  auto n = second->read_stdout(buf, std::chrono::seconds(20));
  const std::string said = n ? std::string(reinterpret_cast<const char*>(buf), *n) : "";
  if (!said.empty()) (void)second->kill();
  auto status = second->wait();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  EXPECT_EQ(said, "");
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->success());
  // The first server keeps answering on its port.
  EXPECT_EQ(http("GET", first.base_url() + "/api/backups/abc/meta").status, 404);
}

}  // namespace
}  // namespace carrivo::testing
