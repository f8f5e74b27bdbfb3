#include "cli/backup/update.hpp"

#include <fmt/format.h>

#include <limits>
#include <map>
#include <set>
#include <vector>

#include "cli/backup/review.hpp"
#include "cli/commands/common.hpp"
#include "core/text/display.hpp"
#include "platform/console.hpp"

namespace carrivo::cli::backup {

namespace {

struct FileFacts {
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> mtime;
  bool operator==(const FileFacts&) const = default;
};

// The item's files by path; a path listed twice counts once, with its later values.
std::map<std::string, FileFacts> file_map(const manifest::Item& item) {
  std::map<std::string, FileFacts> files;
  for (const auto& e : item.entries) {
    if (e.t == manifest::EntryKind::File) files[e.p] = FileFacts{e.size, e.mtime};
  }
  return files;
}

const manifest::Item* find_item(const manifest::Manifest& m, std::string_view name) {
  for (const auto& item : m.items) {
    if (item.name == name) return &item;
  }
  return nullptr;
}

}  // namespace

Result<UpdateDecision> compare_with_stored_with(const manifest::Manifest& stored, const manifest::Manifest& fresh,
                                                bool force, bool yes, const CompareIo& io) {
  io.out("\nChanges compared with the stored backup:\n");
  std::uint64_t added_total = 0;
  std::uint64_t changed_total = 0;
  std::uint64_t removed_total = 0;
  for (const auto& item : fresh.items) {
    const auto now = file_map(item);
    std::uint64_t added = 0;
    std::uint64_t changed = 0;
    std::uint64_t removed = 0;
    if (const manifest::Item* old_item = find_item(stored, item.name)) {
      const auto before = file_map(*old_item);
      for (const auto& [path, facts] : now) {
        const auto it = before.find(path);
        if (it == before.end()) {
          ++added;
        } else if (!(it->second == facts)) {
          ++changed;
        }
      }
      for (const auto& entry : before) removed += now.count(entry.first) == 0;
    } else {
      added = now.size();
    }
    io.out(fmt::format("  {}: {} added, {} changed, {} removed\n", text::display_text(item.name), added, changed,
                       removed));
    added_total += added;
    changed_total += changed;
    removed_total += removed;
  }
  for (const auto& item : stored.items) {
    if (find_item(fresh, item.name)) continue;
    const std::uint64_t files = file_map(item).size();
    io.out(fmt::format("  {}: item no longer included, {} removed\n", text::display_text(item.name), files));
    removed_total += files;
  }
  io.out(fmt::format("  Total: {} added, {} changed, {} removed\n", added_total, changed_total, removed_total));
  io.out(fmt::format("  Size: {} -> {}\n", format_mib(stored.archive_len), format_mib(fresh.archive_len)));

  std::vector<std::string> reasons;
  std::uint64_t new_files = 0;
  for (const auto& item : fresh.items) {
    for (const auto& e : item.entries) new_files += e.t == manifest::EntryKind::File;
  }
  if (new_files == 0) reasons.emplace_back("the new backup contains no files");
  if (stored.archive_len != 0 && fresh.archive_len <= std::numeric_limits<std::uint64_t>::max() / 5 &&
      fresh.archive_len * 5 < stored.archive_len) {
    reasons.push_back(fmt::format("the new backup ({}) is under 20% of the stored one ({})",
                                  format_mib(fresh.archive_len), format_mib(stored.archive_len)));
  }
  if (find_item(stored, "configs/extensions") && !find_item(fresh, "configs/extensions")) {
    io.out(fmt::format("The stored backup has an extension list that this update will drop ({}).\n",
                       text::display_text(io.extension_note.value_or("it was left out of this update"))));
  }
  std::vector<std::string> lacking;
  bool lacks_history = false;
  for (const auto& item : stored.items) {
    if (find_item(fresh, item.name) || item.name == "configs/extensions") continue;
    if (item.name.starts_with("repos-files/")) {
      io.out(fmt::format("Note: {} is no longer stored (nothing in that repository needs a raw copy now).\n",
                         text::display_text(item.name)));
    } else if (const std::string repo = "repos/" + item.name; find_item(fresh, repo)) {
      io.out(fmt::format("Note: {} is now captured as a git repository ({}).\n", text::display_text(item.name),
                         text::display_text(repo)));
    } else {
      lacking.push_back(text::display_text(item.name));
      lacks_history = lacks_history || item.name.starts_with("history/");
    }
  }
  if (!lacking.empty()) {
    reasons.push_back(fmt::format("the new backup lacks item(s) the stored one has: {}", fmt::join(lacking, ", ")));
    if (lacks_history) {
      reasons.emplace_back(
          "The stored backup includes conversation history: add --history to keep it (or use --force to drop it)");
    }
  }

  if (!reasons.empty()) {
    for (const auto& r : reasons) io.err(fmt::format("Refusing to update: {}.\n", r));
    if (!force) {
      return std::unexpected(Error::msg("nothing was changed; check the folders, or use --force to update anyway"));
    }
    io.err("--force given: updating anyway.\n");
  }
  if (yes) return UpdateDecision::Proceed;
  auto answer = io.ask("Replace the stored backup with this one? [y/N] ");
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!answer->has_value()) return UpdateDecision::Unchanged;
  return is_yes(YesQuestion::ReplaceBackup, **answer) ? UpdateDecision::Proceed : UpdateDecision::Unchanged;
}

Result<UpdateDecision> compare_with_stored(const manifest::Manifest& stored, const manifest::Manifest& fresh,
                                           bool force, bool yes, std::optional<std::string> extension_note) {
  CompareIo io;
  io.out = [](std::string_view t) { platform::console::write_stdout(t); };
  io.err = [](std::string_view t) { platform::console::write_stderr(t); };
  io.ask = [](std::string_view q) { return prompt_line(q); };
  io.extension_note = std::move(extension_note);
  return compare_with_stored_with(stored, fresh, force, yes, io);
}

}  // namespace carrivo::cli::backup
