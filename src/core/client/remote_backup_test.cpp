/*
 * Runs the range reader against a test server whose replies are bent by fault rules, and checks
 * what the reader accepts, refuses and remembers. The fixture uploads one backup of 100000 bytes
 * and forgets the requests that took; the tests then make a fresh reader, often probe the size
 * first, and add a fault just before the request that should meet it. That order matters, because
 * a rule is used up by one matching read unless told otherwise. Header parsing and the error stash
 * are tested without the server.
 */
#include "core/client/remote_backup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/server_process.hpp"
#include "support/stored_backup.hpp"

namespace carrivo::client {
namespace {

using carrivo::testing::ServerProcess;

TEST(ContentRange, ParsesOnlyTheStrictForm) {
  EXPECT_EQ(parse_content_range("bytes 0-47/48"), (ContentRange{0, 47, 48}));
  EXPECT_EQ(parse_content_range(" \tbytes 1-2/3\t "), (ContentRange{1, 2, 3}));
  EXPECT_EQ(parse_content_range("bytes +5-+6/+7"), (ContentRange{5, 6, 7}));
  EXPECT_EQ(parse_content_range("bytes 0-18446744073709551614/18446744073709551615"),
            (ContentRange{0, 18446744073709551614ull, 18446744073709551615ull}));
  // Near misses: "0 -47" has a blank inside the range, "5-4/48" runs backwards, "0-48/48" ends one
  // past the last byte, "48/1" is no number, and the total 18446744073709551616 is 2^64 and
  // overflows.
  for (const char* bad :
       {"bytes 0-47/*", "Bytes 0-47/48", "bytes 0-47/48/1", "bytes 5-4/48", "bytes 0-48/48", "bytes 0 -47/48",
        "bytes  0-47/48", "bytes 0-47", "bytes 047/48", "bytes -1-47/48", "bytes 0-47/18446744073709551616",
        "bytes 0-47/4a", "bytes +-47/48", "bytes */48", ""}) {
    EXPECT_FALSE(parse_content_range(bad)) << bad;
  }
}

class RemoteBackupTest : public ::testing::Test {
 protected:
  // server_ is declared before client_, so it already exists when its base_url is taken here; the
  // member order must stay.
  RemoteBackupTest() : client_(carrivo::testing::test_client(server_.base_url())) {
    keys_ = carrivo::testing::make_test_keys(7);
    data_.resize(100000);
    // As a byte, i * 31 alone repeats every 256 positions; i / 977 adds one more per 977 bytes, so
    // data_[0] is 0 but data_[1024] is 1, and a read shifted by 1024 shows.
    for (std::size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<std::uint8_t>(i * 31 + i / 977);
    carrivo::testing::upload_backup(client_, keys_, data_);
    // Drops the upload's requests, so that read_ranges lists only what the test itself asks for.
    server_.clear_requests();
  }

  RemoteBackup reader() { return new_remote_backup(client_, keys_.lookup_id); }

  // The protocol text of the stashed error after a failed read.
  static std::string stashed(RemoteBackup& b) {
    auto e = b.take_client_error();
    return e ? e->message() : "<none>";
  }

  ServerProcess server_;
  ServerClient client_;
  kdf::Keys keys_;
  std::vector<std::uint8_t> data_;
};

TEST_F(RemoteBackupTest, SizeProbeThenExactRanges) {
  RemoteBackup b = reader();
  ASSERT_EQ(b.remote_len(), data_.size());
  EXPECT_EQ(b.remote_len(), data_.size());  // cached
  std::vector<std::uint8_t> out(1000);
  ASSERT_EQ(b.read_range(5000, out), 1000u);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), data_.begin() + 5000));
  std::vector<std::uint8_t> tail(10);
  ASSERT_EQ(b.read_range(data_.size() - 10, tail), 10u);  // ends exactly at the size
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), data_.end() - 10));
  ASSERT_TRUE(b.pinned_etag());
  // Four calls but three requests: the second remote_len was answered from the cached size.
  EXPECT_EQ(server_.read_ranges(), (std::vector<std::string>{"bytes=-48", "bytes=5000-5999", "bytes=99990-99999"}));

  // Checked before any request: one byte past the end, an overflowing range, and nothing at all.
  server_.clear_requests();
  auto past = b.read_range(data_.size() - 10, std::span(out).first(11));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message, "protocol error: range out of bounds");
  EXPECT_EQ(past.error().kind, platform::IoKind::Other);
  EXPECT_EQ(stashed(b), "protocol error: range out of bounds");
  // UINT64_MAX - 2 + 5 would wrap to 2 and look in bounds if it were simply added.
  EXPECT_FALSE(b.read_range(UINT64_MAX - 2, std::span(out).first(5)));
  EXPECT_EQ(b.read_range(UINT64_MAX, std::span(out).first(0)), 0u);
  RemoteBackup fresh = reader();
  EXPECT_EQ(fresh.read_range(1u << 30, std::span(out).first(0)), 0u);  // not even the size is asked for
  EXPECT_TRUE(server_.read_ranges().empty());
  EXPECT_FALSE(b.etag_changed());
}

TEST_F(RemoteBackupTest, AChangedBackupIsNoticedAndStashed) {
  RemoteBackup b = reader();
  ASSERT_TRUE(b.remote_len());
  server_.add_fault({{"endpoint", "read"}, {"replace", true}});
  std::vector<std::uint8_t> out(10);
  ASSERT_TRUE(b.read_range(0, out));  // answered under the old ETag, then replaced
  // The ETag is compared before the rest of the reply, so the error is the change itself.
  auto r = b.read_range(10, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "backup changed while it was being read (etag changed)");
  EXPECT_TRUE(b.etag_changed());
  // Two failures in a row: the stash holds the second; taking it empties it.
  EXPECT_FALSE(b.read_range(20, out));
  auto e = b.take_client_error();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), ClientError::Kind::EtagChanged);
  EXPECT_FALSE(b.take_client_error());
  // Taking the error clears the stash but not the flag.
  EXPECT_TRUE(b.etag_changed());
}

TEST_F(RemoteBackupTest, AShrunkBackupAnswers416AndCountsAsAChange) {
  RemoteBackup b = reader();
  ASSERT_TRUE(b.remote_len());
  server_.add_fault({{"endpoint", "read"}, {"replace_size", 50000}});
  std::vector<std::uint8_t> out(10);
  ASSERT_TRUE(b.read_range(0, out));
  // The reader still holds the size 100000, so offset 60000 passes its own check and the server,
  // left with 50000 bytes, answers 416.
  auto r = b.read_range(60000, out);
  ASSERT_FALSE(r);
  EXPECT_TRUE(b.etag_changed());
  EXPECT_EQ(stashed(b), "backup changed while it was being read (etag changed)");
}

TEST_F(RemoteBackupTest, WithoutETagsNothingIsPinnedAndNoChangeIsSeen) {
  // One rule answers one request: each read gets its own.
  server_.add_fault({{"endpoint", "read"}, {"omit_etag", true}});
  RemoteBackup b = reader();
  ASSERT_TRUE(b.remote_len());
  server_.add_fault({{"endpoint", "read"}, {"omit_etag", true}, {"replace_size", 50000}});
  std::vector<std::uint8_t> out(10);
  ASSERT_TRUE(b.read_range(0, out));
  EXPECT_FALSE(b.pinned_etag());
  server_.add_fault({{"endpoint", "read"}, {"omit_etag", true}});
  // Again a 416, but with no ETag pinned there is nothing to show a change, so it stays a protocol
  // error.
  auto r = b.read_range(60000, out);
  ASSERT_FALSE(r);
  EXPECT_FALSE(b.etag_changed());
  EXPECT_EQ(stashed(b), "protocol error: range not satisfiable");
}

TEST_F(RemoteBackupTest, AReplyWithoutETagIsAcceptedOnceOneIsPinned) {
  RemoteBackup b = reader();
  ASSERT_TRUE(b.remote_len());
  server_.add_fault({{"endpoint", "read"}, {"omit_etag", true}});
  std::vector<std::uint8_t> out(10);
  // The first reply has no ETag and the second has the pinned one; neither counts as a change.
  EXPECT_TRUE(b.read_range(0, out));
  EXPECT_TRUE(b.read_range(10, out));
  EXPECT_FALSE(b.etag_changed());
}

TEST_F(RemoteBackupTest, AServerThatIgnoresRange) {
  // times -1 keeps the rule for all three requests below; without it a rule serves one.
  server_.add_fault({{"endpoint", "read"}, {"ignore_range", true}, {"times", -1}});
  RemoteBackup b = reader();
  ASSERT_EQ(b.remote_len(), data_.size());  // the whole file came back
  std::vector<std::uint8_t> whole(data_.size());
  ASSERT_EQ(b.read_range(0, whole), data_.size());
  EXPECT_EQ(whole, data_);
  std::vector<std::uint8_t> part(10);
  // The ten bytes asked for are at the front of the reply, yet a 200 is refused for any range
  // short of the whole.
  auto r = b.read_range(0, part);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "protocol error: server ignored the Range header");
}

TEST_F(RemoteBackupTest, RepliesThatDoNotFitTheRequest) {
  struct Case {
    nlohmann::json fault;
    bool on_probe;  // the fault hits the size probe; else the first range read
    std::string message;
  };
  // Some replies are well formed but wrong for the request: 10-57 spans 48 bytes yet stops short
  // of 100, 1-10 has the right length but the wrong start, and with body_bytes 5 only five of the
  // ten bytes come. A 416 to the size probe is an unexpected status, not a change of the backup.
  const std::vector<Case> cases{
      {{{"content_range", "bytes 10-57/100"}}, true, "protocol error: unexpected Content-Range"},
      {{{"content_range", "bytes 0-47/100001"}}, true, "protocol error: unexpected Content-Range"},
      {{{"content_range", "bytes 0-47/*"}}, true, "protocol error: bad Content-Range"},
      {{{"status", 416}}, true, "protocol error: unexpected status for suffix read"},
      {{{"status", 204}}, true, "protocol error: unexpected status for suffix read"},
      {{{"content_range", "bytes 1-10/100000"}}, false, "protocol error: unexpected Content-Range"},
      {{{"content_range", "bytes 0-9/99999"}}, false, "protocol error: unexpected Content-Range"},
      {{{"content_range", "bytes 0-9"}}, false, "protocol error: bad Content-Range"},
      {{{"status", 204}}, false, "protocol error: unexpected status for range read"},
      {{{"omit_content_range", true}}, true, "protocol error: 206 without Content-Range"},
      {{{"omit_content_range", true}}, false, "protocol error: 206 without Content-Range"},
      {{{"body_bytes", 5}}, false, "protocol error: range response has the wrong length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault.dump());
    // A new reader for each case, so no size or ETag carries over from the one before.
    RemoteBackup b = reader();
    std::vector<std::uint8_t> out(10);
    if (!c.on_probe) {
      // Gets the size out of the way first, so that the rule added below meets the range read.
      ASSERT_TRUE(b.remote_len());
    }
    nlohmann::json rule = c.fault;
    rule["endpoint"] = "read";
    server_.add_fault(rule);
    auto r = c.on_probe ? b.remote_len() : b.read_range(0, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(stashed(b), c.message);
    EXPECT_FALSE(b.etag_changed());
  }
}

TEST_F(RemoteBackupTest, ANonexistentBackupIsA404InTheStash) {
  RemoteBackup b = new_remote_backup(client_, carrivo::testing::make_test_keys(99).lookup_id);
  auto r = b.remote_len();
  ASSERT_FALSE(r);
  auto e = b.take_client_error();
  ASSERT_TRUE(e);
  // The 404 comes back as get_range's own error and keeps its kind; the status checks in
  // remote_size never see it.
  EXPECT_TRUE(e->is_api_status(404));
  EXPECT_FALSE(b.etag_changed());
}

TEST(RemoteBackupStash, KeepsTheKindOfAnIoErrorOnly) {
  auto c = carrivo::testing::test_client("http://127.0.0.1:1");
  RemoteBackup b = new_remote_backup(c, "abc");
  auto io = b.stash_client_error(
      ClientError::io(platform::IoError::of_kind(platform::IoKind::StorageFull, "full")));
  EXPECT_EQ(io.kind, platform::IoKind::StorageFull);
  EXPECT_EQ(io.message, "io error: full");
  // Replaces the StorageFull error, which was not taken; the last line finds only the 500.
  auto other = b.stash_client_error(ClientError::api(500, "x", "y"));
  EXPECT_EQ(other.kind, platform::IoKind::Other);
  EXPECT_EQ(other.message, "api error 500: x: y");
  EXPECT_EQ(b.take_client_error()->status(), 500);
}

}  // namespace
}  // namespace carrivo::client
