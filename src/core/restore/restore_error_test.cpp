/*
 * Pins the wording of the restore errors, the order of their causes and the detection of a missing
 * backup. The errors are built through the same factories and stage helpers that callers use, then
 * compared as whole strings, so a changed prefix or separator fails here. The cause tests go
 * through the program's general Error, which shows the chain as it is printed.
 */
#include "core/restore/restore_error.hpp"

#include <gtest/gtest.h>

#include "core/error/error.hpp"
#include "core/manifest/manifest.hpp"

namespace carrivo::restore {
namespace {

using platform::IoError;
using platform::IoKind;

// The causes below the error, outermost first, as the program prints them.
std::vector<std::string> causes(const RestoreError& e) { return Error::from(e).causes(); }

// Only the status varies: code and text stay the same, so a differing result in the 404 test can
// come from the number alone.
client::ClientError api(std::uint16_t status) {
  return client::ClientError::api(status, "not_found", "no backup");
}

TEST(RestoreError, DisplayTexts) {
  manifest::Item item;
  item.id = "a";
  item.name = "docs";
  manifest::Entry entry;
  entry.p = "a/../b";
  EXPECT_EQ(stage_unsafe_path_error("a", entry, "'..' component").message(),
            "unsafe path in item a: a/../b: '..' component");
  EXPECT_EQ(stage_unsafe_item_error(item, "absolute path").message(),
            "unsafe path in item a: docs: absolute path");
  // The id ends in a colon itself, hence the doubled colons: "c:" is printed as item and as path,
  // each followed by the format's own colon.
  EXPECT_EQ(stage_unsafe_name_error("c:", "item id contains a backslash or ':'").message(),
            "unsafe path in item c:: c:: item id contains a backslash or ':'");
  EXPECT_EQ(stage_path_collision_error(item, entry, "duplicate entry").message(),
            "colliding paths in item a: a/../b: duplicate entry");
  EXPECT_EQ(archive_size_overflow_error().message(), "invalid manifest: archive size overflows");
  EXPECT_EQ(RestoreError::etag_changed_twice().message(),
            "the backup changed twice while it was being downloaded");
  EXPECT_EQ(RestoreError::manifest(json::Error("trailing characters", 1, 5)).message(),
            "manifest is not valid JSON for this version: trailing characters at line 1 column 5");
  // Client and Stream show the wrapped error's text with no prefix of their own.
  EXPECT_EQ(RestoreError::client(api(404)).message(), "api error 404: not_found: no backup");
  // Compared with the wrapped error's own text, so this checks that no prefix is added without
  // fixing the wording.
  EXPECT_EQ(RestoreError::stream(stream::StreamError::auth()).message(),
            stream::StreamError::auth().message());

  const RestoreError cleanup =
      RestoreError::cleanup(RestoreError::io(IoError::other("disk on fire")), "/tmp/s",
                            IoError::of_kind(IoKind::PermissionDenied, "denied"));
  EXPECT_EQ(cleanup.message(),
            "io error: disk on fire; additionally the staging directory /tmp/s could not be removed: denied");
  const auto* cleaned = cleanup.as<RestoreError::Cleanup>();
  ASSERT_NE(cleaned, nullptr);
  EXPECT_EQ(cleaned->source->kind(), RestoreError::Kind::Io);
  EXPECT_EQ(cleaned->path, "/tmp/s");
  const RestoreError collision = stage_path_collision_error(item, entry, "duplicate entry");
  const auto* colliding = collision.as<RestoreError::PathCollision>();
  ASSERT_NE(colliding, nullptr);
  EXPECT_EQ(colliding->item, "a");
  EXPECT_EQ(colliding->path, "a/../b");
  EXPECT_EQ(colliding->reason, "duplicate entry");
}

TEST(RestoreError, CauseChains) {
  // The chain starts below the error: "io error: x" is the message, and the bare "x" is its cause.
  EXPECT_EQ(causes(RestoreError::io(IoError::other("x"))), std::vector<std::string>{"x"});
  // An API error wraps nothing, and Client does not count as a level of its own, so the chain is
  // empty.
  EXPECT_TRUE(causes(RestoreError::client(api(404))).empty());
  EXPECT_EQ(causes(RestoreError::client(client::ClientError::io(IoError::other("inner")))),
            std::vector<std::string>{"inner"});
  EXPECT_EQ(causes(RestoreError::stream(stream::StreamError::from_io(IoError::other("deep")))),
            std::vector<std::string>{"deep"});
  EXPECT_TRUE(causes(RestoreError::stream(stream::StreamError::corrupt("file too short"))).empty());
  EXPECT_TRUE(causes(RestoreError::invalid_manifest("x")).empty());
  const RestoreError cleanup =
      RestoreError::cleanup(RestoreError::io(IoError::other("first")), "/s", IoError::other("second"));
  // The source comes first with its full message, then the source's own cause. "second", the
  // failed removal, is no cause and is missing here.
  EXPECT_EQ(causes(cleanup), (std::vector<std::string>{"io error: first", "first"}));
}

TEST(RestoreError, MissingBackupIsA404BelowAnyCleanup) {
  EXPECT_TRUE(is_backup_not_found(RestoreError::client(api(404))));
  // Wrapped twice, so that taking off a single layer would end at another Cleanup and not find the
  // 404.
  const RestoreError wrapped =
      RestoreError::cleanup(RestoreError::cleanup(RestoreError::client(api(404)), "/a", IoError::other("x")),
                            "/b", IoError::other("y"));
  EXPECT_TRUE(is_backup_not_found(wrapped));
  EXPECT_FALSE(is_backup_not_found(RestoreError::client(api(410))));
  // The same word as text but no HTTP status: the text must not decide.
  EXPECT_FALSE(is_backup_not_found(RestoreError::client(client::ClientError::protocol("not_found"))));
  EXPECT_FALSE(is_backup_not_found(RestoreError::stream(stream::StreamError::auth())));
  EXPECT_FALSE(is_backup_not_found(RestoreError::etag_changed_twice()));
}

}  // namespace
}  // namespace carrivo::restore
