/*
 * Compares a fresh manifest with the stored one and decides whether the update may go ahead. The
 * differences are printed first, then the refusals, which end the run unless force is set, and
 * last comes the replace question. compare_with_stored binds this to the console;
 * compare_with_stored_with does the work through whatever CompareIo it is given.
 */
#include "cli/backup/update.hpp"

#include <fmt/format.h>

#include <vector>

#include "cli/backup/review.hpp"
#include "cli/commands/common.hpp"
#include "core/backup/update_check.hpp"
#include "core/text/display.hpp"
#include "platform/console.hpp"

namespace carrivo::cli::backup {

namespace {

void print_comparison(const carrivo::backup::UpdateComparison& c, const CompareIo& io) {
  io.out("\nChanges compared with the stored backup:\n");
  for (const auto& item : c.items) {
    // An item that is gone from the new backup can only have removals, so its line leaves out the
    // other two counts.
    if (item.no_longer_included) {
      io.out(fmt::format("  {}: item no longer included, {} removed\n", text::display_text(item.name), item.removed));
    } else {
      io.out(fmt::format("  {}: {} added, {} changed, {} removed\n", text::display_text(item.name), item.added,
                         item.changed, item.removed));
    }
  }
  io.out(fmt::format("  Total: {} added, {} changed, {} removed\n", c.added, c.changed, c.removed));
  io.out(fmt::format("  Size: {} -> {}\n", format_mib(c.stored_size), format_mib(c.fresh_size)));
  if (c.drops_extension_list) {
    // The note is present when no lists were captured in this run. Without one, the fallback text
    // says that the list was left out.
    io.out(fmt::format("The stored backup has an extension list that this update will drop ({}).\n",
                       text::display_text(io.extension_note.value_or("it was left out of this update"))));
  }
  for (const auto& moved : c.moved) {
    if (moved.kind == carrivo::backup::MovedItem::Kind::RawCopyGone) {
      io.out(fmt::format("Note: {} is no longer stored (nothing in that repository needs a raw copy now).\n",
                         text::display_text(moved.name)));
    } else {
      io.out(fmt::format("Note: {} is now captured as a git repository ({}).\n", text::display_text(moved.name),
                         text::display_text(moved.repository)));
    }
  }
}

// Gathers every refusal that applies instead of stopping at the first, so the user sees them all
// in one run. An empty result means there is no objection.
std::vector<std::string> refusal_lines(const carrivo::backup::UpdateComparison& c) {
  std::vector<std::string> reasons;
  if (c.refusals.no_files) reasons.emplace_back("the new backup contains no files");
  if (c.refusals.under_a_fifth) {
    reasons.push_back(fmt::format("the new backup ({}) is under 20% of the stored one ({})", format_mib(c.fresh_size),
                                  format_mib(c.stored_size)));
  }
  if (!c.refusals.lacking.empty()) {
    std::vector<std::string> lacking;
    for (const auto& name : c.refusals.lacking) lacking.push_back(text::display_text(name));
    reasons.push_back(fmt::format("the new backup lacks item(s) the stored one has: {}", fmt::join(lacking, ", ")));
    // The history hint is added only along with the list of lacking items, as an extra reason
    // after it.
    if (c.refusals.lacks_history) {
      reasons.emplace_back(
          "The stored backup includes conversation history: add --history to keep it (or use --force to drop it)");
    }
  }
  return reasons;
}

}  // namespace

Result<UpdateDecision> compare_with_stored_with(const manifest::Manifest& stored, const manifest::Manifest& fresh,
                                                bool force, bool yes, const CompareIo& io) {
  const carrivo::backup::UpdateComparison comparison = carrivo::backup::compare_manifests(stored, fresh);
  print_comparison(comparison, io);
  // The refusals are printed even when force is set, so a forced update still shows what it
  // overrides.
  if (const auto reasons = refusal_lines(comparison); !reasons.empty()) {
    for (const auto& r : reasons) io.err(fmt::format("Refusing to update: {}.\n", r));
    if (!force) {
      return std::unexpected(Error::msg("nothing was changed; check the folders, or use --force to update anyway"));
    }
    io.err("--force given: updating anyway.\n");
  }
  // This comes after the refusals, so --yes answers the question but does not override a refusal;
  // that takes --force.
  if (yes) return UpdateDecision::Proceed;
  auto answer = io.ask("Replace the stored backup with this one? [y/N] ");
  if (!answer) return std::unexpected(std::move(answer.error()));
  // An ended input counts as a no: the stored backup is replaced only on an explicit yes or with
  // --yes.
  if (!answer->has_value()) return UpdateDecision::Unchanged;
  return is_yes(YesQuestion::ReplaceBackup, **answer) ? UpdateDecision::Proceed : UpdateDecision::Unchanged;
}

Result<UpdateDecision> compare_with_stored(const manifest::Manifest& stored, const manifest::Manifest& fresh,
                                           bool force, bool yes, std::optional<std::string> extension_note) {
  CompareIo io;
  io.out = [](std::string_view t) { platform::console::write_stdout(t); };
  io.err = [](std::string_view t) { platform::console::write_stderr(t); };
  io.ask = [](std::string_view q) { return prompt_line(q); };
  // The note travels with the output functions, because print_comparison needs it to explain a
  // dropped extension list.
  io.extension_note = std::move(extension_note);
  return compare_with_stored_with(stored, fresh, force, yes, io);
}

}  // namespace carrivo::cli::backup
