/*
 * Reads the saved editor extension lists out of a staged backup and installs VS Code extensions
 * again. Reading goes through read_extension_list_file, which turns an unreadable or oversized
 * file into a warning, and then through id checks and the removal of duplicates. Installing looks
 * for the command line once and runs it for one id at a time, with checks for cancel and for the
 * used-up budget before each. Clock, search and runner come in through InstallEnvironment. Neither
 * half returns an error: the outcome is in the warnings or the report.
 */
#include "core/manifest/item_names.hpp"
#include "core/restore/apply/extensions.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/discover/extensions.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"

namespace carrivo::restore::apply {

namespace fs = platform::fs;

namespace {

constexpr std::size_t kIdChars = 80;
constexpr std::size_t kMessageChars = 200;

// LF-separated lines, a CR before the LF dropped, a last line without LF counted.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Text that ends in LF gives no extra empty line: after "a\n" start equals the size and the loop
  // ends with one line. Empty text gives none.
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

bool blank(std::string_view s) { return text::trim_unicode_space(s).empty(); }

// Picks the text shown for a failed install. Standard error wins unless it is blank, and its last
// non-blank line is taken: "first line\nsecond line\n  \n" gives "second line".
std::string last_meaningful_line(const runner::CommandOutput& out) {
  const std::string& source = blank(out.stderr_text) ? out.stdout_text : out.stderr_text;
  const auto lines = split_lines(source);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (!blank(*it)) return std::string(*it);
  return "the command failed";
}

}  // namespace

std::vector<std::string> read_extension_list_file(const fs::Path& path, std::string_view label,
                                                  std::vector<std::string>& warnings) {
  // The status is that of the entry itself, so a symbolic link is turned down below instead of
  // being followed out of the staging folder.
  auto info = fs::symlink_status(path);
  // A list that is not there is normal and gives no warning.
  if (!info) return {};
  // A FIFO or device would block the read or never end: it is no list file either.
  if (info->type != fs::EntryType::File || (info->reparse_tag & fs::kReparseNameSurrogate) != 0) {
    warnings.push_back(fmt::format("{}: not a regular file, ignored", label));
    return {};
  }
  if (info->size > kMaxListBytes) {
    warnings.push_back(fmt::format("{}: larger than 1 MiB, ignored", label));
    return {};
  }
  std::string bytes;
  bool ok = false;
  if (auto f = fs::File::open(path, fs::OpenMode::Read)) {
    // One byte more than the limit, because the file can grow after the size check above. If that
    // extra byte gets filled, the file is too large and is refused, not cut.
    std::vector<std::uint8_t> buf(kMaxListBytes + 1);
    std::size_t got = 0;
    ok = true;
    while (got < buf.size()) {
      // A read may return less than was asked for, so the loop goes on until 0 marks the end or
      // the buffer is full.
      auto n = f->read(std::span(buf).subspan(got));
      if (!n) {
        ok = false;
        break;
      }
      if (*n == 0) break;
      got += *n;
    }
    if (got > kMaxListBytes) ok = false;
    bytes.assign(reinterpret_cast<const char*>(buf.data()), got);
  }
  if (!ok) {
    warnings.push_back(fmt::format("{}: cannot be read, ignored", label));
    return {};
  }
  // The lines below are views into this string, so it has to outlive the loop.
  const std::string text = text::to_valid_utf8(bytes);
  std::vector<std::string> lines;
  for (auto line : split_lines(text)) {
    // Tested before a line is added, so exactly 2000 lines pass without a warning. Blank lines
    // count too.
    if (lines.size() == kMaxListLines) {
      warnings.push_back(fmt::format("{}: more than {} lines, the rest was ignored", label, kMaxListLines));
      break;
    }
    lines.emplace_back(text::trim_unicode_space(line));
  }
  return lines;
}

SavedExtensionLists read_extension_lists(const stage::StagedBackup& staged) {
  SavedExtensionLists out;
  const manifest::Item* item = nullptr;
  for (const auto& i : staged.manifest.items) {
    if (i.name == manifest::kExtensionListsItem) {
      item = &i;
      break;
    }
  }
  if (!item) return out;
  // The staging folder is named after the item's id, not after the name that was searched for.
  const fs::Path folder = staged.folder / fs::path_from_utf8(item->id);

  std::size_t invalid_vscode = 0;
  for (const auto& line : read_extension_list_file(folder / "vscode.txt", "vscode.txt", out.warnings)) {
    if (line.empty()) continue;
    auto parsed = discover::parse_vscode_extension_id(line);
    if (!parsed) {
      ++invalid_vscode;
      continue;
    }
    if (std::any_of(out.vscode.begin(), out.vscode.end(),
                    [&](const std::string& kept) { return text::iequals_ascii(kept, parsed->id); }))
      continue;
    out.vscode.push_back(parsed->id);
    if (parsed->version) out.versions.emplace(parsed->id, *parsed->version);
  }
  std::size_t invalid_zed = 0;
  for (const auto& line : read_extension_list_file(folder / "zed.txt", "zed.txt", out.warnings)) {
    if (line.empty()) continue;
    if (!discover::is_valid_zed_extension_name(line)) {
      ++invalid_zed;
      continue;
    }
    // Zed names are compared exactly, unlike the VS Code ids: "html" and "HTML" are both kept.
    if (std::find(out.zed.begin(), out.zed.end(), line) != out.zed.end()) continue;
    out.zed.push_back(line);
  }
  if (invalid_vscode != 0)
    out.warnings.push_back(
        fmt::format("{} VS Code extension entries were not valid publisher.name ids and were dropped", invalid_vscode));
  if (invalid_zed != 0)
    out.warnings.push_back(fmt::format("{} Zed extension entries had unexpected names and were dropped", invalid_zed));
  return out;
}

InstallEnvironment default_install_environment() {
  return InstallEnvironment{
      [] { return std::chrono::steady_clock::now(); },
      [] { return discover::find_vscode_cli(); },
      [](std::string_view program, const std::vector<std::string>& args, std::chrono::nanoseconds timeout,
         const CancelView& cancel) { return runner::run_command(program, args, timeout, cancel); },
  };
}

ExtensionInstallReport install_vscode_extensions(const std::vector<std::string>& ids, const InstallProgress& progress,
                                                 const CancelView& cancel) {
  return install_vscode_extensions(ids, progress, cancel, default_install_environment());
}

ExtensionInstallReport install_vscode_extensions(const std::vector<std::string>& ids, const InstallProgress& progress,
                                                 const CancelView& cancel, const InstallEnvironment& env) {
  ExtensionInstallReport report;
  if (ids.empty()) return report;
  const auto cli = env.find_cli();
  if (!cli) {
    report.cli_missing = true;
    return report;
  }
  const std::string program = fs::path_to_utf8(*cli);
  const auto start = env.now();
  const std::size_t n = ids.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (is_cancelled(cancel)) {
      report.interrupted = true;
      break;
    }
    const auto elapsed = env.now() - start;
    // The budget is tested between installs, and the ids not reached appear in neither list of the
    // report.
    if (elapsed >= kInstallBudget) {
      report.time_limit_reached = true;
      break;
    }
    const auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(kInstallBudget - elapsed);
    // Callers may pass any strings, so each is parsed again here. Just the id part goes to the
    // command line, without a version.
    auto parsed = discover::parse_vscode_extension_id(ids[i]);
    if (!parsed) {
      report.failed.emplace_back(text::printable_prefix(ids[i], kIdChars), "not a valid extension id, skipped");
      continue;
    }
    if (progress) progress(fmt::format("Installing VS Code extension {}/{}: {}", i + 1, n, parsed->id));
    // The shorter of the two limits applies. With 1750 s used, 50 s of the budget are left and
    // replace the usual 120 s, so a hanging install cannot run past the budget.
    const std::chrono::nanoseconds timeout =
        std::chrono::duration_cast<std::chrono::seconds>(remaining) < kInstallTimeout
            ? remaining
            : std::chrono::nanoseconds(kInstallTimeout);
    auto run = env.run(program, {"--install-extension", parsed->id, "--force"}, timeout, cancel);
    if (run) {
      if (run->success) {
        report.installed.push_back(parsed->id);
      } else {
        std::string message =
            std::string(text::trim_unicode_space(text::printable_prefix(last_meaningful_line(*run), kMessageChars)));
        report.failed.emplace_back(ids[i], std::move(message));
      }
    } else if (run.error().kind() == runner::RunError::Kind::Interrupted) {
      // The interrupted install is listed neither as installed nor as failed.
      report.interrupted = true;
      break;
    } else {
      // A time-out or a failed start counts against this id alone, and the loop goes on with the
      // next.
      report.failed.emplace_back(ids[i], run.error().message());
    }
  }
  return report;
}

}  // namespace carrivo::restore::apply
