/*
 * Checks the grammars and the ordering as plain functions, then runs the capture and the packing
 * against a made-up installation. The fixture clears PATH, writes small scripts that act as the VS
 * Code command line, and points PATH at their folders, so a real VS Code on the machine plays no
 * part. Zed needs just folders below a local application data folder. A test therefore sets up its
 * scripts and search path before it captures.
 */
#include "core/discover/extensions.hpp"

#include <gtest/gtest.h>

#include "core/discover/test_support.hpp"
#include "platform/fs.hpp"
#include "support/skip.hpp"

namespace carrivo::discover {
namespace {

namespace fs = platform::fs;
using Strings = std::vector<std::string>;

TEST(ParseVscodeExtensionId, Grammar) {
  // The length limit counts the version too: 196 letters plus the 4 bytes of ".b@1" make 200 and
  // pass, one letter more fails.
  const std::pair<std::string, bool> lines[] = {
      {"a.b", true},
      {"pub-1.my.ext_2", true},
      {" \tpub.ext@1.0.0-beta+build.7 ", true},
      {std::string(196, 'a') + ".b@1", true},  // 200 bytes
      {"pub_x.ext", false},
      {"pub.", false},
      {".ext", false},
      {"pub.-ext", false},
      {"-pub.ext", false},
      {"pub.ext@", false},
      {"pub.ext@1@2", false},
      {"pub.ext@1 0", false},
      {"pub.Thing.VSIX", false},
      {"pubext", false},
      {"", false},
      {std::string(197, 'a') + ".b@1", false},  // 201 bytes
  };
  for (const auto& [line, ok] : lines) EXPECT_EQ(parse_vscode_extension_id(line).has_value(), ok) << line;
  // The parser trims the line itself and keeps the upper and lower case of the id, though its
  // ".vsix" test ignores case.
  const auto parsed = parse_vscode_extension_id(" Pub.Ext@2.0 ");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->id, "Pub.Ext");
  EXPECT_EQ(parsed->version, "2.0");
  EXPECT_EQ(parse_vscode_extension_id("a.b")->version, std::nullopt);
}

TEST(IsValidZedExtensionName, Grammar) {
  for (const std::string& n : Strings{"html", "Zed-Theme.2", "a_b", std::string(200, 'z')}) EXPECT_TRUE(is_valid_zed_extension_name(n)) << n;
  // " html" fails because this check, unlike the VS Code parser, does not trim.
  for (const std::string& n : Strings{"_x", "a b", "-x", "", " html", std::string(201, 'z')})
    EXPECT_FALSE(is_valid_zed_extension_name(n)) << n;
}

TEST(CmpAsciiCi, OrdersBytesWithAsciiLettersLowered) {
  // By raw bytes 'B' (0x42) would precede 'a' (0x61); lowered to 'b' (0x62) it follows.
  EXPECT_TRUE(cmp_ascii_ci("a", "B"));
  EXPECT_FALSE(cmp_ascii_ci("B", "a"));
  // False in both directions means the two are equal for sorting, which leaves their order to the
  // stable sort.
  EXPECT_FALSE(cmp_ascii_ci("Pub.Ext", "pub.ext"));
  EXPECT_FALSE(cmp_ascii_ci("pub.ext", "Pub.Ext"));
  EXPECT_TRUE(cmp_ascii_ci("ab", "abc"));
  // 'Z' (0x5A) would come before '_' (0x5F); lowered to 'z' (0x7A) it comes after.
  EXPECT_FALSE(cmp_ascii_ci("Z", "_"));
  EXPECT_TRUE(cmp_ascii_ci("_", "Z"));
  // The first byte, 0xC3, is 195 when unsigned and comes after 'z' (122); as a signed char it
  // would be negative and come first.
  EXPECT_TRUE(cmp_ascii_ci("z", "\xC3\xA9"));
}

class ExtensionsTest : public testing::DiscoverTest {
 protected:
  void SetUp() override {
    DiscoverTest::SetUp();
    set("PATH", std::nullopt);
  }
  // A fake VS Code command line in `dir` that prints `lines` and exits with `code`.
  void fake_code(std::string_view dir, std::string_view name, const Strings& lines, int code = 0) {
    std::string body;
    const std::string rel = fmt::format("{}/{}", dir, name);
    if (carrivo::test::kWindows) {
      body = "@echo off\r\n";
      for (const auto& l : lines) body += "echo " + l + "\r\n";
      body += fmt::format("exit /b {}\r\n", code);
    } else {
      // The script exits with 9 unless it gets exactly these two arguments, so a successful
      // capture also proves the call. The batch form above makes no such check.
      body = "#!/bin/sh\n[ \"$*\" = \"--list-extensions --show-versions\" ] || exit 9\n";
      // Each line stands in single quotes, which keeps its outer spaces for the trimming test; a
      // line with a single quote in it would break the script.
      for (const auto& l : lines) body += "printf '%s\\n' '" + l + "'\n";
      body += fmt::format("exit {}\n", code);
    }
    tree_.file(rel, body);
    // Outside Windows the script cannot be started without the execute bits.
    ASSERT_TRUE(fs::set_mode(tree_.path(rel), 0755));
  }
  void search_path(const Strings& dirs) {
    Strings full;
    // The empty and the "relative" entry go in unchanged, to show that the search passes over
    // them; others become full paths in the tree.
    for (const auto& d : dirs) full.push_back(d.empty() || d == "relative" ? d : tree_.text(d));
    platform::set_env("PATH", fmt::format("{}", fmt::join(full, carrivo::test::kWindows ? ";" : ":")));
  }
};

TEST_F(ExtensionsTest, FindsCodeBeforeCodeInsidersAnywhereOnTheSearchPath) {
  EXPECT_EQ(find_vscode_cli(), std::nullopt);
  fake_code("first", "code-insiders.cmd", {});
  search_path({"relative", "", "first", "second"});
  EXPECT_EQ(find_vscode_cli(), tree_.path("first/code-insiders.cmd"));
  // Its folder is later on the path, yet this name is preferred, so the result changes from the
  // first folder to the second.
  fake_code("second", "code.cmd", {});
  EXPECT_EQ(find_vscode_cli(), tree_.path("second/code.cmd"));
  tree_.dir("third/code.cmd");  // a folder of that name is no command line
  search_path({"third"});
  EXPECT_EQ(find_vscode_cli(), std::nullopt);
}

TEST_F(ExtensionsTest, CapturesTrimmedUniqueSortedEntriesAndWritesTheListFile) {
  fake_code("bin", "code.cmd",
            {" pub.ext@1.0.0 ", "pub.ext@1.0.0", "Pub.Ext@1.0.0", "not an id", "pub.ext@2.0.0", "a.b@3"});
  search_path({"bin"});
  const ExtensionLists lists = capture_extension_lists();
  EXPECT_EQ(lists.vscode, (Strings{"a.b@3", "pub.ext@1.0.0", "Pub.Ext@1.0.0", "pub.ext@2.0.0"}));
  EXPECT_TRUE(lists.zed.empty());
  EXPECT_TRUE(lists.notes.empty());

  // This captures again by itself and does not use `lists`, so the script and the search path must
  // still be in place.
  auto built = build_extensions_item(pack::default_scan_options());
  ASSERT_TRUE(built);
  ASSERT_TRUE(built->source);
  const DiscoveredSource& src = *built->source;
  EXPECT_EQ(src.id, "extensions");
  EXPECT_EQ(src.label, "Editor extension lists (VS Code, Zed)");
  EXPECT_EQ(src.item.name, "configs/extensions");
  EXPECT_EQ(src.item.kind, "config");
  EXPECT_FALSE(src.secret);
  // With no Zed entries, zed.txt is not written at all.
  EXPECT_EQ(src.files, 1u);
  ASSERT_EQ(src.item.entries.size(), 1u);
  EXPECT_EQ(src.item.entries[0].p, "vscode.txt");
  EXPECT_EQ(fs::read_file(extensions_work_folder() / "vscode.txt").value_or(""),
            "a.b@3\npub.ext@1.0.0\nPub.Ext@1.0.0\npub.ext@2.0.0\n");
  EXPECT_EQ(extensions_work_folder(),
            tree_.path("carrivo") / "pending" / fmt::format("extensions-{}", platform::current_pid()));
  EXPECT_TRUE(built->notes.empty());
}

TEST_F(ExtensionsTest, ProblemsWithTheCommandLineBecomeOneNote) {
  // Not found: no item, no working folder, and the note returned with the nothing.
  auto none = build_extensions_item(pack::default_scan_options());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->source);
  // With both lists empty the build returns before it touches the working folder.
  EXPECT_FALSE(fs::status(extensions_work_folder()));
  EXPECT_EQ(none->notes, Strings{"VS Code CLI not found: extension list not captured"});

  // The script prints a valid entry and then exits with 1, so this shows that output from a failed
  // run is not used.
  fake_code("bin", "code.cmd", {"pub.ext@1"}, 1);
  search_path({"bin"});
  EXPECT_EQ(capture_extension_lists().notes, Strings{"VS Code CLI failed: extension list not captured"});

  if (!carrivo::test::kWindows) {
    // The search accepts any regular file of the right name, so this one is found and fails when
    // it is started, which leads to the third kind of note.
    tree_.file("bin2/code.cmd", "not executable");
    search_path({"bin2"});
    const auto notes = capture_extension_lists().notes;
    ASSERT_EQ(notes.size(), 1u);
    // The start and the end of the note are checked separately because the reason between them
    // comes from the system.
    EXPECT_TRUE(notes[0].starts_with(fmt::format("VS Code CLI could not be run (cannot run {}: ", tree_.text("bin2/code.cmd"))))
        << notes[0];
    EXPECT_TRUE(notes[0].ends_with("): extension list not captured")) << notes[0];
  }
}

TEST_F(ExtensionsTest, ZedListsOnlyRealFoldersWithValidNames) {
  const std::string installed = "local/Zed/extensions/installed";
  for (const char* d : {"html", "Zed-Theme.2", "_x", "a b", "-x"}) tree_.dir(fmt::format("{}/{}", installed, d));
  tree_.dir(fmt::format("{}/{}", installed, std::string(201, 'z')));
  // "toml" is a valid name, so it is refused for being a file.
  tree_.file(installed + "/toml", "file");
  // A relative LOCALAPPDATA is not used.
  platform::set_env("LOCALAPPDATA", "local");
  EXPECT_TRUE(capture_extension_lists().zed.empty());
  platform::set_env("LOCALAPPDATA", tree_.text("local"));
  // The link has a valid name and leads to a real folder, so being a link is the one reason to
  // refuse it.
  if (!platform::running_under_wine()) tree_.link(installed + "/html2", tree_.text(installed + "/html"), true);
  const ExtensionLists lists = capture_extension_lists();
  // 'h' comes before the lowered 'z'; by raw bytes "Zed-Theme.2" would be first.
  EXPECT_EQ(lists.zed, (Strings{"html", "Zed-Theme.2"}));
  EXPECT_EQ(lists.notes, Strings{"VS Code CLI not found: extension list not captured"});

  auto built = build_extensions_item(pack::default_scan_options());
  ASSERT_TRUE(built && built->source);
  EXPECT_EQ(built->source->item.entries.size(), 1u);
  EXPECT_EQ(built->source->item.entries[0].p, "zed.txt");
  // The note travels with the item as a warning, and is returned for the backup command as well.
  EXPECT_EQ(built->source->item.warnings, Strings{"VS Code CLI not found: extension list not captured"});
  EXPECT_EQ(built->notes, Strings{"VS Code CLI not found: extension list not captured"});
}

}  // namespace
}  // namespace carrivo::discover
