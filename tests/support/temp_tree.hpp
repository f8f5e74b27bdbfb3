// A temporary folder for tests, removed with everything in it when the fixture ends, with small
// helpers to lay out a tree of files, folders and links by relative '/' paths.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/random.hpp"

namespace carrivo::testing {

// Owns one uniquely named folder: the constructor creates it, the helpers resolve their paths
// against it, and the destructor removes it. The layout helpers use ASSERT, which returns only
// from the helper, so the test body runs on after a failure. Copies are forbidden because each
// would delete the same folder.
class TempTree {
 public:
  using Path = platform::fs::Path;

  explicit TempTree(std::string_view tag = "tree") {
    namespace fs = platform::fs;
    // Resolves links in the temp path, falling back to the unresolved path on failure.
    auto base = fs::canonical(platform::temp_dir());
    root_ = (base ? *base : platform::temp_dir()) /
            fmt::format("cv-test-{}-{:016x}", tag, platform::thread_random_u64());
    // EXPECT, because ASSERT cannot be used in a constructor.
    EXPECT_TRUE(fs::create_dir(root_));
  }
  ~TempTree() { (void)platform::fs::remove_all(root_); }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const Path& root() const { return root_; }
  Path path(std::string_view rel) const {
    Path p = root_;
    std::size_t start = 0;
    for (;;) {
      const std::size_t slash = rel.find('/', start);
      // Adds one component per turn: "a/b" appends "a", moves start to 2, then appends "b" and
      // returns.
      p /= platform::fs::path_from_utf8(
          rel.substr(start, slash == std::string_view::npos ? slash : slash - start));
      if (slash == std::string_view::npos) return p;
      start = slash + 1;
    }
  }
  std::string text(std::string_view rel) const { return platform::fs::path_to_utf8(path(rel)); }

  void dir(std::string_view rel) const { ASSERT_TRUE(platform::fs::create_dirs(path(rel))) << rel; }
  void file(std::string_view rel, std::string_view content = {}) const {
    const Path p = path(rel);
    // Parents are made here, so no earlier dir() call is needed; link() does not do this.
    ASSERT_TRUE(platform::fs::create_dirs(p.parent_path()));
    ASSERT_TRUE(platform::fs::write_file(p, content)) << rel;
  }
  void link(std::string_view rel, const std::string& target, bool to_dir = false) const {
    ASSERT_TRUE(platform::fs::create_symlink(target, path(rel), to_dir)) << rel;
  }

 private:
  Path root_;
};

// Every entry below `root` as relative '/' paths, folders with a trailing '/'.
inline std::set<std::string> tree_of(const platform::fs::Path& root, const std::string& prefix = "") {
  namespace fs = platform::fs;
  std::set<std::string> out;
  auto listing = fs::list_dir(root);
  if (!listing) return out;
  for (const auto& e : *listing) {
    auto info = fs::symlink_status(root / e.name);
    // The link itself is examined, so a link to a folder is listed without '/' and not entered,
    // which also avoids cycles.
    if (info && info->type == fs::EntryType::Folder) {
      out.insert(prefix + e.name + "/");
      out.merge(tree_of(root / e.name, prefix + e.name + "/"));
    } else {
      out.insert(prefix + e.name);
    }
  }
  return out;
}

}  // namespace carrivo::testing
