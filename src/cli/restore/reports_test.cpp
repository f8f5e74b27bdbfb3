/*
 * Pins the text of the restore report, the extension preview and the extension report by building
 * the input structs by hand and comparing strings, with no restore and no install run. Short
 * outputs are compared whole, so a changed space or line order fails the test. Long ones are
 * searched for fragments that run across the end of one section into the start of the next, which
 * checks the cap and the section order together. Expected texts spell out the caps as numbers, so
 * changing a cap constant means changing these tests too.
 */
#include "cli/restore/reports.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace carrivo::cli::restore_cmd {
namespace {

namespace apply = restore::apply;

// Starts with a newline, so a blank line separates it from whatever comes before, be it the counts
// or the last section.
const std::string kClosing =
    "\nNot installed by carrivo v1: project dependencies and tools (npm, pip, cargo, ...); reinstall them "
    "yourself.\n";

TEST(RestoreReport, EmptyReportIsHeadingCountsAndNote) {
  apply::ApplyReport r;
  // Counts are printed even at zero, while sections without lines leave no heading behind.
  EXPECT_EQ(render_restore_report(r, {}, false),
            "\nRestore report\n"
            "  created:            0\n"
            "  already identical:  0\n"
            "  backed up:          0\n"
            "  skipped (existing): 0\n"
            "  skipped (plan):     0\n"
            "  failed:             0\n"
            "  links failed:       0\n" +
                kClosing);
}

TEST(RestoreReport, SectionsCapsAndStopLine) {
  apply::ApplyReport r;
  r.created = {"a/x", "a/y"};
  r.identical = 3;
  // 45 is five over the report cap of 40. Both lists get the same length, so the test can tell the
  // capped one from the uncapped one.
  for (int i = 0; i < 45; ++i) {
    r.backed_up.emplace_back(fmt::format("/t/f{}", i), fmt::format("/t/f{}.bak", i));
    r.failed.emplace_back(fmt::format("/t/g{}", i), "copy failed: boom");
  }
  r.links_failed.emplace_back("/t/l", "not allowed");
  r.warnings = {"ssh \x1b[31m"};
  r.stop_reason = "disk full";
  r.interrupted = true;
  // The second argument adds warnings after the report's own, so one of each gives the "Warnings
  // (2)" expected below.
  const std::string text = render_restore_report(r, {"plan warning"}, false);

  EXPECT_TRUE(
      text.starts_with("\n*** RESTORE STOPPED EARLY: disk full. Not everything was restored. ***\n"
                       "\nRestore report (INTERRUPTED: not everything was processed)\n"
                       "  created:            2\n"
                       "  already identical:  3\n"
                       "  backed up:          45\n"))
      << text;
  // Renamed items are capped at 40 without --verbose; failures are always listed in full.
  EXPECT_NE(text.find("\nExisting items renamed (nothing was deleted) (45):\n  /t/f0  ->  /t/f0.bak\n"),
            std::string::npos);
  // f0 to f39 are the 40 lines shown, and 45 - 40 leaves the "5 more".
  EXPECT_NE(text.find("  /t/f39  ->  /t/f39.bak\n  ... and 5 more (use --verbose)\n\nFAILED (45):\n"),
            std::string::npos);
  // g44 is the last failure, and the links section follows it directly, so nothing was cut from
  // the failures.
  EXPECT_NE(text.find("  /t/g44: copy failed: boom\n\nLinks not created (1):\n  /t/l: not allowed\n"),
            std::string::npos);
  EXPECT_NE(text.find("\nWarnings (2):\n  ssh \\u{1B}[31m\n  plan warning\n" + kClosing), std::string::npos);

  // With verbose on, f44 is the last renamed item and the next section follows it without a "more"
  // line.
  const std::string verbose = render_restore_report(r, {}, true);
  EXPECT_NE(verbose.find("  /t/f44  ->  /t/f44.bak\n\nFAILED (45):\n"), std::string::npos);
  EXPECT_EQ(verbose.find("more (use --verbose)"), std::string::npos);
}

// One VS Code extension has a saved version and the other has none, so the tests cover both forms:
// "id@version" and the bare id.
apply::SavedExtensionLists sample_lists() {
  apply::SavedExtensionLists l;
  l.vscode = {"ms-python.python", "esbenp.prettier-vscode"};
  l.versions["ms-python.python"] = "2024.1.0";
  l.zed = {"html", "toml"};
  return l;
}

TEST(ExtensionReports, Preview) {
  // Empty lists give an empty string, without even the heading.
  EXPECT_EQ(render_extensions_preview({}, false, false), "");
  auto l = sample_lists();
  l.warnings = {"1 Zed extension entries had unexpected names and were dropped"};
  EXPECT_EQ(render_extensions_preview(l, true, false),
            "\nEditor extensions:\n"
            "  --no-extensions: no VS Code extension will be installed.\n"
            "  2 Zed extensions are listed in the final report (Zed has no extension CLI)\n"
            "  VS Code (installed at their latest version):\n"
            "    ms-python.python@2024.1.0\n"
            "    esbenp.prettier-vscode\n"
            "  Zed:\n"
            "    html\n"
            "    toml\n"
            "  note: 1 Zed extension entries had unexpected names and were dropped\n");
  // One over the preview cap of 60: p.e0 to p.e59 are shown and p.e60 becomes the "1 more".
  apply::SavedExtensionLists many;
  for (int i = 0; i < 61; ++i) many.vscode.push_back(fmt::format("p.e{}", i));
  const std::string text = render_extensions_preview(many, false, false);
  EXPECT_NE(text.find("  61 VS Code extensions will be installed with `code --install-extension` (use "
                      "--no-extensions to skip);\n"),
            std::string::npos);
  EXPECT_NE(text.find("    p.e59\n    ... and 1 more (use --verbose)\n"), std::string::npos);
}

TEST(ExtensionReports, Report) {
  const auto l = sample_lists();
  const std::string zed_line =
      "  Zed has no extension CLI: install these from Zed's Extensions gallery: html, toml\n";
  // A null install report stands for no install attempt: the given reason is printed, then the VS
  // Code list, so the user can still install from it.
  EXPECT_EQ(render_extensions_report(l, nullptr, "VS Code: not installed (--no-extensions)"),
            "\nEditor extensions report\n"
            "  VS Code: not installed (--no-extensions)\n"
            "  VS Code extensions not installed:\n"
            "    ms-python.python@2024.1.0\n"
            "    esbenp.prettier-vscode\n" +
                zed_line);

  // With the CLI missing, the count and the command replace the list of ids.
  apply::ExtensionInstallReport missing;
  missing.cli_missing = true;
  EXPECT_EQ(
      render_extensions_report(l, &missing, std::nullopt),
      "\nEditor extensions report\n"
      "  VS Code CLI (code) was not found on PATH: 2 extensions were NOT installed. Install VS Code and "
      "run `code --install-extension <id>` for each, or restore again.\n" +
          zed_line);

  // The saved version is shown beside an installed extension because the install takes the latest
  // one, which may differ.
  apply::ExtensionInstallReport done;
  done.installed = {"ms-python.python"};
  done.failed = {{"esbenp.prettier-vscode", "network down"}};
  done.interrupted = true;
  EXPECT_EQ(render_extensions_report(l, &done, std::nullopt),
            "\nEditor extensions report\n"
            "  *** INTERRUPTED: the remaining extensions were not tried ***\n"
            "  VS Code installed: 1\n"
            "    ms-python.python (saved version 2024.1.0; latest installed)\n"
            "  VS Code failed: 1\n"
            "    esbenp.prettier-vscode: network down\n" +
                zed_line);

  // Without VS Code extensions the report has no VS Code line at all, even with no reason given.
  apply::SavedExtensionLists zed_only;
  zed_only.zed = {"html"};
  EXPECT_EQ(render_extensions_report(zed_only, nullptr, std::nullopt),
            "\nEditor extensions report\n"
            "  Zed has no extension CLI: install these from Zed's Extensions gallery: html\n");
}

}  // namespace
}  // namespace carrivo::cli::restore_cmd
