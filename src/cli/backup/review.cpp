/*
 * Turns the folders of a run into the items to pack, with the user's consent. review_items checks
 * the folders, scans them into one review list, applies the remembered keys and command-line
 * choices to its ticks, then repeats the question until it has an answer. The steps after the scan
 * work on that same list, so their order matters. An error, a declined run and an accepted one
 * stay distinct: an unexpected value, an empty outcome and a filled one. The dialogue reads and
 * writes through ReviewIo alone, so a caller can supply its own pair of functions.
 */
#include "cli/backup/review.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "cli/commands/common.hpp"
#include "core/discover/extensions.hpp"
#include "core/discover/history.hpp"
#include "core/pack/scan_options.hpp"
#include "core/repo/capture/bundle.hpp"
#include "core/selection/archive_names.hpp"
#include "core/selection/item_keys.hpp"
#include "core/selection/review_edit.hpp"
#include "core/selection/review_list.hpp"
#include "core/text/display.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"

namespace carrivo::cli::backup {

namespace fs = platform::fs;
namespace sel = selection;
using selection::keys_match;

namespace {

std::string shown(const fs::Path& p) { return text::display_text(text::to_valid_utf8(fs::path_to_utf8(p))); }

// Erases every entry that matches, not just the first, so a key remembered twice is gone after one
// call.
void forget_matching(std::vector<std::string>& remembered, std::string_view key) {
  std::erase_if(remembered, [&](const std::string& r) { return keys_match(r, key); });
}

bool still_remembered(const std::vector<std::string>& remembered, std::string_view key) {
  return std::any_of(remembered.begin(), remembered.end(), [&](const std::string& r) { return keys_match(r, key); });
}

// The folders of a run are checked before anything is scanned, so that a mistyped or vanished
// folder stops the run with its own message.
Status check_folders_present(const BackupFolders& folders) {
  for (const auto& f : folders.folders) {
    auto info = fs::status(f);
    // A status that cannot be read and a path that is not a folder are treated alike. The first
    // such folder ends the check, so later ones are not reported.
    if (info && info->type == fs::EntryType::Folder) continue;
    if (folders.origin == FolderOrigin::CommandLine) {
      return std::unexpected(Error::msg(fmt::format("{} is not a folder; nothing was uploaded", shown(f))));
    }
    return std::unexpected(Error::msg(
        fmt::format("the remembered folder {} is gone or not a folder; nothing was uploaded. To forget it run "
                    "`carrivo backup --forget \"{}\"`",
                    shown(f), shown(f))));
  }
  return {};
}

// The review list as scanned, with what the dialogue says about what it left out.
struct ScannedList {
  sel::ReviewList list;
  std::optional<std::string> extension_note;  // why no extension lists were captured
  std::uint64_t history_bytes = 0;            // the conversation history found, taken or not
  bool any_history = false;
};

Result<ScannedList> scan_review_list(const BackupArgs& args, const BackupFolders& folders,
                                     const state::Settings& settings, const ReviewIo& io) {
  io.out("Looking at your folders and settings...\n");
  const pack::ScanOptions options = pack::default_scan_options();
  auto built = sel::build_review_list(folders.folders, !args.no_configs, options,
                                     repo::full_bundle_limit_kib(settings.full_bundle_max_bytes));
  if (!built) return std::unexpected(Error::context("cannot scan the folders", built.error()));
  if (built->notice) io.out(*built->notice + "\n");
  ScannedList scanned;
  // Only the rows are moved out here; the extension notes in the same result are still read below.
  scanned.list = std::move(built->rows);

  if (!args.no_configs) {
    // Capture is judged by the outcome: a row with exactly this key means that the lists were
    // taken. With --no-configs the test is skipped and the note stays empty, since nobody looked
    // for them.
    const bool captured = std::any_of(scanned.list.begin(), scanned.list.end(),
                                      [](const sel::ReviewItem& r) { return r.key == "config:extensions"; });
    if (!captured) {
      const auto& notes = built->extension_notes;
      const std::string reason =
          notes.empty() ? "no VS Code or Zed extensions were found" : fmt::format("{}", fmt::join(notes, "; "));
      io.out(fmt::format("Extension lists not captured: {}\n", text::display_text(reason)));
      // The note is kept as it is and only the printed copy goes through display_text, so whoever
      // prints the note later has to do the same.
      scanned.extension_note = reason;
    }
  }

  // History is looked for even without --history, so that the dialogue can say how much was found
  // and left off. The size and the emptiness must be read before the vector is moved into the
  // list.
  auto history = discover::discover_history(options);
  for (const auto& h : history) scanned.history_bytes += h.bytes;
  scanned.any_history = !history.empty();
  if (args.history) sel::add_history_items(scanned.list, std::move(history), true);
  return scanned;
}

// The remembered left-out keys, --include and --exclude applied to the list. Any value that matches
// nothing stops the run before a question is asked. Gives the remembered keys that are no longer in
// the list and still remembered, to keep as left out.
Result<std::vector<std::string>> apply_command_line_choices(const BackupArgs& args, sel::ReviewList& list,
                                                            const std::vector<std::string>& remembered_keys,
                                                            const ReviewIo& io) {
  // Works on a copy, because --include removes entries from it. With --reset-excluded it starts
  // empty, so no earlier choice unticks a row or is carried forward.
  std::vector<std::string> remembered = args.reset_excluded ? std::vector<std::string>{} : remembered_keys;
  // The order sets the precedence: remembered keys untick first, --include ticks again, and
  // --exclude comes last. An item named by both options therefore ends up unticked.
  std::vector<std::string> missing = sel::untick_by_keys(list, remembered);

  std::vector<std::string> unmatched;
  for (const auto& value : args.include) {
    if (auto at = sel::resolve_item_ref(list, value)) {
      forget_matching(remembered, list[*at].key);
      list[*at].ticked = true;
      continue;
    }
    // The value names no row, but it may still name a remembered key whose item has vanished. Such
    // a value counts as matched, and its effect is to forget that key.
    const std::string trimmed(text::trim_unicode_space(value));
    const auto hit = std::find_if(remembered.begin(), remembered.end(),
                                  [&](const std::string& r) { return keys_match(r, trimmed); });
    if (hit != remembered.end()) {
      // A copy is needed, because the erase inside forget_matching shifts or destroys the string
      // that the iterator points to.
      const std::string key = *hit;
      forget_matching(remembered, key);
      io.out(fmt::format("forgot {}\n", text::display_text(key)));
    } else {
      unmatched.push_back(value);
    }
  }
  for (const auto& value : args.exclude) {
    // Exclusions are only checked here and applied at the end, so that all bad values of both
    // options are reported together.
    if (!sel::resolve_item_ref(list, value)) unmatched.push_back(value);
  }
  if (!unmatched.empty()) {
    std::vector<std::string> names;
    for (const auto& u : unmatched) names.push_back(text::display_text(u));
    std::string message = fmt::format("no item matches {}; nothing was uploaded. Valid keys:", fmt::join(names, ", "));
    const auto keys = sel::all_item_keys(list);
    for (std::size_t i = 0; i < keys.size(); ++i) message += fmt::format("\n  {}. {}", i + 1, text::display_text(keys[i]));
    return std::unexpected(Error::msg(std::move(message)));
  }

  // The missing keys were collected before --include was handled, so those forgotten since then
  // are dropped now. For example, with A and B remembered and both absent, --include A leaves only
  // B.
  std::erase_if(missing, [&](const std::string& k) { return !still_remembered(remembered, k); });
  for (const auto& key : missing) {
    const std::string lower = text::lowercase(key);
    // These keys are absent because their kind was not asked for in this run, which says nothing
    // about the items themselves. No note is printed, but the keys stay in the result and so
    // remain left out.
    if ((args.no_configs && lower.starts_with("config:")) || (!args.history && lower.starts_with("history:"))) continue;
    io.out(fmt::format("Note: the remembered left-out item {} is no longer present.\n", text::display_text(key)));
  }
  (void)sel::untick_by_refs(list, args.exclude);
  return missing;
}

// One answer to "Numbers to leave out": comma-separated references, "+" before one to tick it again.
void apply_edit_answer(sel::ReviewList& list, std::string_view answer, const ReviewIo& io) {
  std::string_view rest = answer;
  for (;;) {
    // Without a further comma this is npos, and substr then takes all that remains. The answer "3,
    // +5" gives "3", which unticks, and then "+5", which ticks; the empty part in "3,,5" is
    // skipped.
    const std::size_t comma = rest.find(',');
    const std::string part(text::trim_unicode_space(rest.substr(0, comma)));
    if (!part.empty()) {
      const bool tick = part.front() == '+';
      // Trimming again after the sign lets "+ 3" mean the same as "+3".
      const std::string ref(tick ? text::trim_unicode_space(std::string_view(part).substr(1)) : part);
      // References are applied one at a time from left to right, so the last mention wins: "3,+3"
      // leaves item 3 ticked.
      const auto missed = tick ? sel::tick_by_refs(list, {ref}) : sel::untick_by_refs(list, {ref});
      if (!missed.empty()) io.out(fmt::format("No item matches {}; ignored.\n", text::display_text(ref)));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

// Shows the list and asks until the user accepts it (true), declines or ends the input (false);
// "e" edits the ticks and shows the list again. --yes accepts without a question.
Result<bool> ask_until_accepted(const BackupArgs& args, ScannedList& scanned, const ReviewIo& io) {
  for (;;) {
    io.out("\n");
    io.out(sel::render_review_list(scanned.list, true));
    if (!args.history && scanned.any_history) {
      io.out(fmt::format("Conversation history is off (about {} found); add --history to include it.\n",
                         format_mib(scanned.history_bytes)));
    }
    // Tested after the list is printed, so that an unattended run still shows what it is about to
    // back up.
    if (args.yes) return true;
    auto answer = io.ask("Back up the ticked items? [Y/n/e] ");
    if (!answer) return std::unexpected(std::move(answer.error()));
    // A failed prompt is an error, whereas an input that has ended counts as declining.
    if (!answer->has_value()) return false;
    if (is_yes(YesQuestion::BackUpTicked, **answer)) return true;
    // Anything that is neither a yes nor "e" declines, so a mistyped answer uploads nothing.
    if (text::lowercase(**answer) != "e") return false;

    io.out("(Prefix with + to tick an item again, for example +3.)\n");
    auto edit = io.ask("Numbers to leave out (comma separated):");
    if (!edit) return std::unexpected(std::move(edit.error()));
    // Edits change the list in place and add up from round to round. If the input ends here, the
    // ticks stay as they are and the question is put once more.
    if (edit->has_value()) apply_edit_answer(scanned.list, **edit, io);
  }
}

}  // namespace

// Given folders replace the remembered ones entirely; the two lists are never merged. Having
// neither is an error.
Result<BackupFolders> resolve_backup_folders(const std::vector<std::string>& given,
                                             const std::vector<std::string>& remembered) {
  BackupFolders out;
  std::vector<fs::Path> paths;
  if (!given.empty()) {
    for (const auto& g : given) paths.push_back(fs::path_from_utf8(g));
  } else if (remembered.empty()) {
    return std::unexpected(Error::msg("no folders given and none remembered; run `carrivo backup <FOLDER>...`"));
  } else {
    // The origin starts as CommandLine, so only this branch has to set it. check_folders_present
    // picks its message by it.
    out.origin = FolderOrigin::Remembered;
    for (const auto& r : remembered) paths.push_back(fs::path_from_utf8(r));
  }
  out.folders = sel::normalize_folders(paths);
  return out;
}

ReviewIo console_review_io() {
  return ReviewIo{[](std::string_view t) { platform::console::write_stdout(t); },
                  [](std::string_view q) { return prompt_line(q); }};
}

// Each step returns its error before the next one starts, so a bad folder costs no scan and a bad
// key costs no question.
Result<ReviewOutcome> review_items(const BackupArgs& args, const BackupFolders& folders,
                                   const std::vector<std::string>& remembered_keys, const state::Settings& settings,
                                   const ReviewIo& io) {
  if (auto present = check_folders_present(folders); !present) return std::unexpected(std::move(present.error()));
  auto scanned = scan_review_list(args, folders, settings, io);
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  auto missing = apply_command_line_choices(args, scanned->list, remembered_keys, io);
  if (!missing) return std::unexpected(std::move(missing.error()));
  auto go_on = ask_until_accepted(args, *scanned, io);
  if (!go_on) return std::unexpected(std::move(go_on.error()));
  if (!*go_on) return ReviewOutcome{};

  // A list without ticks ends like a declined run, even with --yes. The left-out keys are not
  // handed back in that case, so the caller gets nothing new to remember.
  if (sel::ticked_totals(scanned->list).items == 0) {
    io.out("Nothing is ticked.\n");
    return ReviewOutcome{};
  }
  ReviewAccepted accepted;
  accepted.extension_note = std::move(scanned->extension_note);
  accepted.excluded = std::move(*missing);
  // The keys to remember are the absent ones still left out, followed by the rows now unticked.
  // They must be gathered before the next step, which consumes the list.
  for (auto& k : sel::unticked_keys(scanned->list)) accepted.excluded.push_back(std::move(k));
  accepted.items = sel::into_ticked_sources(std::move(scanned->list));
  return ReviewOutcome{std::move(accepted)};
}

}  // namespace carrivo::cli::backup
