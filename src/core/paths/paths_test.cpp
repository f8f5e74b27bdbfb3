/*
 * Checks the path rules on fixed texts and on real folders. The Windows and POSIX grammars are
 * passed as an explicit style, so both sets of cases run on every OS; only normalize_path has
 * expectations that depend on the native style. The tests that touch the disk each build their
 * tree in a TempDir, which removes it at the end. Links are created there to show where a function
 * follows them and where it stops.
 */
#include "core/paths/paths.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/paths/locations.hpp"
#include "platform/env.hpp"
#include "platform/random.hpp"
#include "support/skip.hpp"

namespace carrivo::paths {
namespace {

// A fresh folder with a random name, so that tests running side by side do not meet, removed with
// its contents when the test ends.
struct TempDir {
  fs::Path path;
  TempDir() {
    // Canonical from the start: if the temporary folder were itself reached through a link, the
    // walks from the root would report that link first, and the comparisons with resolved paths
    // would fail.
    auto made = fs::canonical(platform::temp_dir());
    path = *made / fmt::format("cv-paths-test-{:016x}", platform::thread_random_u64());
    // EXPECT rather than ASSERT, since a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(fs::create_dir(path));
  }
  ~TempDir() { (void)fs::remove_all(path); }
  std::string text(std::string_view rel = {}) const {
    return rel.empty() ? fs::path_to_utf8(path) : fs::path_to_utf8(path / fs::path_from_utf8(rel));
  }
};

struct LexCase {
  std::string in, out;
};

// In C:a\..\..\b the first ".." removes a, the second meets the drive prefix and is dropped, and b
// then follows the bare drive directly, giving C:b. A plain drive keeps its letter case while a
// verbatim one is put in upper case. The //server/share prefix keeps its slashes, but what follows
// is joined with a backslash.
TEST(Paths, LexicalNormalizeWindows) {
  const std::vector<LexCase> cases = {
      {"C:\\a\\.\\b\\..\\c", "C:\\a\\c"},
      {"c:\\x", "c:\\x"},
      {"C:\\..", "C:\\"},
      {"C:\\..\\..\\a", "C:\\a"},
      {"C:/a//b/", "C:\\a\\b"},
      {"C:a\\..\\..\\b", "C:b"},
      {"\\\\?\\c:\\x", "C:\\x"},
      {"\\\\?\\c:\\x\\.\\..\\y", "C:\\y"},  // verbatim: "." kept by the parser, dropped here
      {"\\\\?\\UNC\\srv\\share\\d", "\\\\srv\\share\\d"},
      {"\\\\server\\share\\a\\..\\b", "\\\\server\\share\\b"},
      {"\\\\server\\share", "\\\\server\\share\\"},
      {"//server/share/x", "//server/share\\x"},
      {"\\\\.\\pipe\\x\\..\\y", "\\\\.\\pipe\\y"},
      {"\\\\?\\Volume{1}\\a", "\\\\?\\Volume{1}\\a"},
      {"\\a\\b", "\\a\\b"},
      {"a\\..\\..", ""},
      {".", ""},
      {".\\a", "a"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lexical_normalize(c.in, PathStyle::Windows), c.out) << c.in;
}

// Here a backslash and "C:" are ordinary characters of a name, and a doubled leading slash is just
// one root.
TEST(Paths, LexicalNormalizePosix) {
  const std::vector<LexCase> cases = {
      {"/a/./b/../c", "/a/c"},
      {"/..", "/"},
      {"//a//b/", "/a/b"},
      {"a/../..", ""},
      {"./a", "a"},
      {"a\\b", "a\\b"},
      {"", ""},
      {"/home/u/C:/x", "/home/u/C:/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(lexical_normalize(c.in, PathStyle::Posix), c.out) << c.in;
}

TEST(Paths, WindowsGrammar) {
  auto comps = split_path("\\\\?\\UNC\\srv\\share\\x", PathStyle::Windows);
  // The whole \\?\UNC\srv\share is one prefix component, followed by the root and x.
  ASSERT_EQ(comps.size(), 3u);
  EXPECT_EQ(comps[0].prefix, PrefixKind::VerbatimUnc);
  EXPECT_EQ(comps[0].server, "srv");
  EXPECT_EQ(comps[0].share, "share");
  EXPECT_EQ(comps[1].kind, ComponentKind::Root);
  EXPECT_EQ(comps[2].text, "x");
  // Verbatim paths split at '\' only and keep "." components.
  comps = split_path("\\\\?\\C:\\a/b\\.\\c", PathStyle::Windows);
  // The prefix, the root, "a/b", "." and "c".
  ASSERT_EQ(comps.size(), 5u);
  EXPECT_EQ(comps[0].prefix, PrefixKind::VerbatimDrive);
  EXPECT_EQ(comps[2].text, "a/b");
  EXPECT_EQ(comps[3].kind, ComponentKind::CurDir);
  // "." survives only at the very start of a relative path.
  comps = split_path(".\\a\\.\\b", PathStyle::Windows);
  ASSERT_EQ(comps.size(), 3u);
  EXPECT_EQ(comps[0].kind, ComponentKind::CurDir);
  // After a drive prefix the path no longer starts there: "C:." has no "." step.
  comps = split_path("C:.\\a", PathStyle::Windows);
  // The prefix and the name only: without a separator after the drive there is no root.
  ASSERT_EQ(comps.size(), 2u);
  EXPECT_EQ(comps[1].text, "a");
  EXPECT_EQ(split_path("\\\\.\\COM42", PathStyle::Windows)[0].prefix, PrefixKind::Device);
  EXPECT_EQ(split_path("\\\\server", PathStyle::Windows)[0].kind, ComponentKind::Root);  // no share: no UNC

  for (const char* p :
       {"C:\\", "c:/x", "\\\\srv\\share", "\\\\?\\C:\\x", "\\\\?\\UNC\\s\\h", "\\\\.\\pipe\\x"})
    EXPECT_TRUE(is_absolute(p, PathStyle::Windows)) << p;
  // C:x depends on the drive's current folder and \x on the current drive, so neither counts as
  // absolute; \\server has no share and is read as a plain rooted path.
  for (const char* p : {"", "C:", "C:x", "\\x", "/x", "x\\y", "\\\\server"})
    EXPECT_FALSE(is_absolute(p, PathStyle::Windows)) << p;
  EXPECT_TRUE(is_absolute("/x", PathStyle::Posix));
  EXPECT_FALSE(is_absolute("x/y", PathStyle::Posix));
  EXPECT_FALSE(is_absolute("C:\\x", PathStyle::Posix));
}

TEST(Paths, LowercaseComponents) {
  using V = std::vector<std::string>;
  EXPECT_EQ(lowercase_components("C:\\Work\\SITE", PathStyle::Windows), (V{"c:", "\\", "work", "site"}));
  // Mixed separators, a trailing one and other letter case must give the same list as the line
  // above.
  EXPECT_EQ(lowercase_components("c:/work\\Site\\", PathStyle::Windows), (V{"c:", "\\", "work", "site"}));
  // The text is only split, not normalized: the verbatim prefix stays verbatim and ".." is kept.
  EXPECT_EQ(lowercase_components("\\\\?\\UNC\\Srv\\Sh\\a\\..", PathStyle::Windows),
            (V{"\\\\?\\unc\\srv\\sh", "\\", "a", ".."}));
  // The capital sigma ends the word, so it must become the final form of the small letter.
  EXPECT_EQ(lowercase_components("/Home/\xce\x9f\xce\xa3", PathStyle::Posix),
            (V{"/", "home", "\xce\xbf\xcf\x82"}));
  // A byte that is not valid UTF-8 comes out as the replacement character U+FFFD.
  EXPECT_EQ(lowercase_components("/a/\xff", PathStyle::Posix), (V{"/", "a", "\xef\xbf\xbd"}));
  EXPECT_TRUE(lowercase_within({"/", "a", "b"}, {"/", "a"}));
  EXPECT_TRUE(lowercase_within({"/", "a"}, {"/", "a"}));
  EXPECT_FALSE(lowercase_within({"/", "ab"}, {"/", "a"}));
  EXPECT_FALSE(lowercase_within({"/"}, {"/", "a"}));
}

TEST(Paths, SamePathComparesComponents) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  // A trailing separator makes a difference here, because iteration yields an extra empty element
  // for it; doubled separators do not.
  const Case cases[] = {
      {"/a/b", "/a/b", true},  {"/a//b", "/a/b", true},   {"a/b", "a/b", true},    {"/a/b/", "/a/b", false},
      {"/a/./b", "/a/b", false}, {"/a/../b", "/b", false}, {"/A/b", "/a/b", false}, {"/a", "a", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(same_path(fs::path_from_utf8(c.a), fs::path_from_utf8(c.b)), c.same) << c.a << " " << c.b;
}

TEST(Paths, NormalizePathNative) {
  const fs::Path cwd = *fs::current_dir();
  EXPECT_EQ(normalize_path("."), lexical_normalize(cwd));
  EXPECT_EQ(normalize_path(""), fs::Path());
  // The path is made absolute before ".." is applied, so this climbs one folder above the current
  // one. The lexical step alone would reduce it to nothing.
  EXPECT_EQ(normalize_path("a/../.."), lexical_normalize(cwd / ".."));
  EXPECT_FALSE(normalize_path("a/../..").empty());
  if (kNativeStyle == PathStyle::Posix) {
    EXPECT_EQ(normalize_path("/x/./y/../z/"), fs::Path("/x/z"));
    EXPECT_EQ(normalize_path("/.."), fs::Path("/"));
  } else {
    // A verbatim path skips the full-path rule and is changed by the lexical step alone.
    EXPECT_EQ(normalize_path("\\\\?\\c:\\a"), fs::path_from_utf8("C:\\a"));
    EXPECT_EQ(normalize_path("C:\\a\\.\\b\\..\\c"), fs::path_from_utf8("C:\\a\\c"));
    // An absolute path goes through the system's full-path rule too: one folder, one key.
    EXPECT_EQ(normalize_path("C:\\proj."), fs::path_from_utf8("C:\\proj"));
    EXPECT_EQ(normalize_path("C:\\proj. . "), fs::path_from_utf8("C:\\proj"));
    EXPECT_EQ(normalize_path("C:\\proj.\\a"), fs::path_from_utf8("C:\\proj\\a"));
  }
}

TEST(Paths, WayDownFromHome) {
  CARRIVO_SKIP_UNDER_WINE("wine reports symbolic links as created and creates nothing");
  TempDir t;
  ASSERT_TRUE(fs::create_dirs(t.path / "home" / "a"));
  ASSERT_TRUE(fs::write_file(t.path / "home" / "file", "x"));
  ASSERT_TRUE(fs::create_symlink(t.text("home/a"), t.path / "home" / "link", true));
  const std::optional<fs::Path> home = t.path / "home";
  EXPECT_EQ(path_components_from(home, t.path / "home" / "a" / "b" / "c"), std::nullopt);  // b missing
  EXPECT_EQ(path_components_from(home, t.path / "home" / "a"), std::nullopt);
  EXPECT_EQ(path_components_from(home, t.path / "home"), std::nullopt);
  // The reason names the link itself, not the path asked about: the walk ends at the first
  // component that is not a plain folder.
  EXPECT_EQ(path_components_from(home, t.path / "home" / "link" / "x"),
            t.text("home/link") + " is a symlink, junction or file");
  EXPECT_EQ(path_components_from(home, t.path / "home" / "file" / "x"),
            t.text("home/file") + " is a symlink, junction or file");
  // The home folder itself is never inspected, even when it is a link.
  const std::optional<fs::Path> linked_home = t.path / "home" / "link";
  EXPECT_EQ(path_components_from(linked_home, t.path / "home" / "link" / "y"), std::nullopt);
  // Outside the home folder the way is checked from the root on: a link anywhere is found.
  const std::optional<fs::Path> other_home = t.path / "home" / "a";
  // home/link and home/a differ in their last component, so the path is not below the home folder
  // and the shortcut does not apply.
  EXPECT_EQ(path_components_from(other_home, t.path / "home" / "link"),
            t.text("home/link") + " is a symlink, junction or file");
  EXPECT_EQ(path_components_from(std::nullopt, t.path / "home" / "link" / "z"),
            t.text("home/link") + " is a symlink, junction or file");
  // A bare root has no component left to inspect after the skipped start.
  EXPECT_EQ(
      path_components_from(std::nullopt, fs::path_from_utf8(kNativeStyle == PathStyle::Posix ? "/" : "C:\\")),
      std::nullopt);
}

TEST(Paths, SmallFileSystemHelpers) {
  CARRIVO_SKIP_UNDER_WINE("wine reports symbolic links as created and creates nothing");
  TempDir t;
  ASSERT_TRUE(fs::write_file(t.path / "present", ""));
  ASSERT_TRUE(fs::create_symlink("nowhere", t.path / "dangling"));
  EXPECT_FALSE(child_missing(t.path, "present"));
  // The link's target does not exist, yet the entry itself does, and that is what counts.
  EXPECT_FALSE(child_missing(t.path, "dangling"));
  EXPECT_TRUE(child_missing(t.path, "absent"));
  ASSERT_TRUE(fs::create_dirs(t.path / "tree" / "sub"));
  ASSERT_TRUE(fs::write_file(t.path / "tree" / "sub" / "f", "x"));
  // A link to a file outside the tree, to show that removal takes the link and leaves its target.
  ASSERT_TRUE(fs::create_symlink(t.text("present"), t.path / "tree" / "l"));
  remove_dir_best_effort(t.path / "tree");
  EXPECT_TRUE(fs::is_missing(t.path / "tree"));
  EXPECT_FALSE(fs::is_missing(t.path / "present"));  // the link was removed, not followed
  remove_dir_best_effort(t.path / "tree");           // gone already: nothing happens
}

TEST(Paths, DirFromEnv) {
  CARRIVO_SKIP_UNDER_WINE("wine reports symbolic links as created and creates nothing");
  TempDir t;
  ASSERT_TRUE(fs::create_dirs(t.path / "real"));
  ASSERT_TRUE(fs::create_symlink(t.text("real"), t.path / "via", true));
  const std::string var = "CARRIVO_TEST_DIR_FROM_ENV";
  // Sets or unsets the variable, reads it through dir_from_env and clears it again, so that no
  // value leaks into the next case.
  auto with = [&](std::optional<std::string> value) {
    if (value)
      platform::set_env(var, *value);
    else
      platform::unset_env(var);
    auto r = dir_from_env(var);
    platform::unset_env(var);
    return r;
  };
  EXPECT_EQ(with(std::nullopt), std::nullopt);
  EXPECT_EQ(with(""), std::nullopt);
  EXPECT_EQ(with("relative/dir"), std::nullopt);
  EXPECT_EQ(with(t.text("via")), t.path / "real");
  // After z and y are taken off, the path ends in "..", where the search stops; the value comes
  // back unchanged, with the link unresolved.
  EXPECT_EQ(with(t.text("via/x/../y/z")), std::optional<fs::Path>(t.path / "via" / "x" / ".." / "y" / "z"));
  // Both missing names are taken off until the link resolves, then appended to its target in their
  // first order.
  EXPECT_EQ(with(t.text("via/one/two")), t.path / "real" / "one" / "two");
  // The path exists, so it resolves at the first try: via leads to real, whose parent is the
  // temporary folder.
  EXPECT_EQ(dir_from_value(t.text("via/..")), t.path);
}

}  // namespace
}  // namespace carrivo::paths
