/*
 * Checks key matching and key building on plain POSIX-style paths.
 */
#include "core/selection/item_keys.hpp"

#include <gtest/gtest.h>

namespace carrivo::selection {
namespace {

TEST(ItemKeyMatch, FolderKeysCompareByTheirNormalisedPathOthersAsTheyStand) {
  struct Case {
    const char* a;
    const char* b;
    bool match;
  };
  // Different prefixes never match on an equal path. A bare "folder" is shorter than the prefix
  // with its colon, so it is compared as plain text.
  const Case cases[] = {
      {"FOLDER:/work/./site", "folder:/work/site", true},
      {"folder:/work/x/../site", "folder:/WORK/SITE", true},
      {"config:SSH", "config:ssh", true},
      {"repo:/x/.", "repo:/x", false},
      {"folder:/x", "repo:/x", false},
      {"history:claude", "HISTORY:Claude", true},
      {"folder", "folder", true},
  };
  for (const auto& c : cases) EXPECT_EQ(keys_match(c.a, c.b), c.match) << c.a << " ~ " << c.b;
#ifndef _WIN32
  // Compares the exact spelling of a normalised path, separators included.
  EXPECT_EQ(folder_item_key(platform::fs::path_from_utf8("/a/./b/../c")), "folder:/a/c");
#endif
  EXPECT_EQ(config_item_key("extensions"), "config:extensions");
}

}  // namespace
}  // namespace carrivo::selection
