/*
 * Renders a restore plan as plain text without changing it. The ids of secret items are collected
 * first, since entries are marked by looking up their item id. Each item then gets a line of
 * counts from a pass over all entries, followed by the totals and the lists of affected entries.
 * Entries left to the repository restore are kept out of the counts and the skipped list alike.
 * Names, paths, notes, reasons and warnings from the plan go through sanitize_for_terminal before
 * they join the text.
 */
#include "core/restore/plan/preview.hpp"

#include <fmt/format.h>

#include <set>

#include "core/restore/plan/routing.hpp"
#include "core/text/text.hpp"

namespace carrivo::restore::plan {

namespace {

using SecretIds = std::set<std::string, std::less<>>;

// The limit holds per section: 41 lines give 40 and then "... and 1 more".
constexpr std::size_t kSectionLines = 40;

// Such entries are recognised by their reason text, so it has to stay equal to kRepositoryReason
// where the plan sets it.
bool repository_reason(const PlanEntry& e) {
  return e.action.is(ActionKind::NotRestored) && e.action.reason == kRepositoryReason;
}

struct Counts {
  std::uint64_t create = 0, identical = 0, different = 0, skipped = 0, bytes = 0;
  bool counted = false;  // an entry that counts somewhere

  void add(const PlanEntry& e) {
    // Returns before `counted` is set, so an item with nothing but repository entries can be told
    // apart and dropped from the preview.
    if (repository_reason(e)) return;
    counted = true;
    switch (e.action.kind) {
      case ActionKind::Create: ++create; break;
      case ActionKind::Identical: ++identical; break;
      case ActionKind::Overwrite: ++different; break;
      case ActionKind::NotRestored: ++skipped; break;
    }
    // Folders count as created or different but add no bytes, and identical files add none because
    // they are not written.
    if (e.kind == EntryKind::File && (e.action.is(ActionKind::Create) || e.action.is(ActionKind::Overwrite)))
      bytes += e.size;
  }
};

std::string secret_mark(const SecretIds& ids, const PlanEntry& e) { return ids.contains(e.item_id()) ? " [SECRET]" : ""; }

// A folder gets a closing slash and a note follows in brackets: the folder "sub" of "docs" gives
// "docs/sub/".
std::string plan_entry_label(const PlanEntry& e) {
  return fmt::format("{}/{}{}{}", text::sanitize_for_terminal(e.item_name()), text::sanitize_for_terminal(e.stored_path), e.kind == EntryKind::Folder ? "/" : "",
                     e.note ? fmt::format(" ({})", text::sanitize_for_terminal(*e.note)) : std::string());
}

// The destination is added only for real locations; elsewhere the label alone is enough.
std::string plan_entry_label_with_location(const RestorePlan& plan, const PlanEntry& e) {
  if (!plan.at_real_location(e)) return plan_entry_label(e);
  return fmt::format("{}  -> {}", plan_entry_label(e), text::sanitize_for_terminal(platform::fs::path_to_utf8(e.destination)));
}

std::string overwrite_entry_line(const RestorePlan& plan, const SecretIds& ids, const PlanEntry& e) {
  return plan_entry_label_with_location(plan, e) + secret_mark(ids, e);
}

// Nothing for an entry that is not NotRestored.
std::optional<std::string> skipped_entry_line(const RestorePlan& plan, const SecretIds& ids, const PlanEntry& e) {
  if (!e.action.is(ActionKind::NotRestored)) return std::nullopt;
  return fmt::format("{}{}: {}", plan_entry_label_with_location(plan, e), secret_mark(ids, e), text::sanitize_for_terminal(e.action.reason));
}

std::vector<std::string> collect_skipped_lines(const RestorePlan& plan, const SecretIds& ids) {
  std::vector<std::string> out;
  for (const auto& e : plan.entries) {
    // Leaves out the same entries as Counts::add, so the number in the section's heading agrees
    // with the skipped total.
    if (repository_reason(e)) continue;
    if (auto line = skipped_entry_line(plan, ids, e)) out.push_back(std::move(*line));
  }
  return out;
}

// Appends "\n<heading> (<n>):\n" and the lines (40 at most unless verbose); nothing for no lines.
void write_preview_section(std::string& out, std::string_view heading, const std::vector<std::string>& lines,
                           bool verbose) {
  if (lines.empty()) return;
  out += fmt::format("\n{} ({}):\n", heading, lines.size());
  // The heading above gives the full number of lines even when fewer are shown.
  const std::size_t shown = verbose ? lines.size() : std::min(lines.size(), kSectionLines);
  for (std::size_t i = 0; i < shown; ++i) out += fmt::format("  {}\n", lines[i]);
  if (shown < lines.size()) out += fmt::format("  ... and {} more\n", lines.size() - shown);
}

}  // namespace

// The unit is chosen from the exact byte count before rounding, so 1048575 gives "1024.0 KiB" and
// not "1.0 MiB".
std::string format_size(std::uint64_t n) {
  const double d = static_cast<double>(n);
  if (n < 1024) return fmt::format("{} B", n);
  if (n < 1048576) return fmt::format("{:.1f} KiB", d / 1024.0);
  if (n < 1073741824) return fmt::format("{:.1f} MiB", d / 1048576.0);
  return fmt::format("{:.2f} GiB", d / 1073741824.0);
}

std::string render_plan_preview(const RestorePlan& plan, bool verbose) {
  SecretIds ids;
  for (const auto& item : plan.items)
    if (item.secret) ids.insert(item.id);

  std::string out = fmt::format("Target folder: {}", text::sanitize_for_terminal(platform::fs::path_to_utf8(plan.target)));
  if (!plan.target_exists) {
    // The remark needs at least one entry that is really bound for the target: redirected items go
    // elsewhere, and entries not restored create nothing.
    for (const auto& e : plan.entries) {
      if (!plan.is_redirected(e.item_name()) && !e.action.is(ActionKind::NotRestored)) {
        out += " (does not exist yet, will be created)";
        break;
      }
    }
  }
  out += "\n\nItems:\n";

  Counts total;
  for (const auto& item : plan.items) {
    Counts c;
    bool has_entries = false;
    const PlanEntry* first = nullptr;
    const RealPlace* place = nullptr;  // the first real place an entry of the item lands on
    for (const auto& e : plan.entries) {
      if (e.item_id() != item.id) continue;
      has_entries = true;
      if (!first) first = &e;
      if (!place) place = plan.real_place_of(e);
      c.add(e);
    }
    // An item without entries keeps its line of zeros; one whose entries all belong to the
    // repository restore gets no line.
    if (has_entries && !c.counted) continue;
    std::string location;
    // For a redirected item the base of its first entry stands for all of it. Otherwise the item
    // is marked if one of its entries lands on a real place.
    if (plan.is_redirected(item.name) && first)
      location = fmt::format(" -> {} [REAL LOCATION]", text::sanitize_for_terminal(platform::fs::path_to_utf8(first->base())));
    else if (place)
      location = fmt::format(" -> {} [REAL LOCATION]", text::sanitize_for_terminal(platform::fs::path_to_utf8(place->path)));
    out += fmt::format(
        "  {}{}{}: {} to create, {} identical, {} different (would be overwritten), {} skipped, {} to write\n",
        text::sanitize_for_terminal(item.name), location, item.secret ? " [SECRET]" : "", c.create, c.identical, c.different, c.skipped,
        format_size(c.bytes));
  }
  // Counted from the entries again and not summed from the items, so an entry whose id matches no
  // item is still in the total.
  for (const auto& e : plan.entries) total.add(e);
  out += fmt::format("\nTotal: {} to create, {} identical, {} different, {} skipped, {} to write\n", total.create,
                     total.identical, total.different, total.skipped, format_size(total.bytes));

  std::vector<std::string> overwrite;
  for (const PlanEntry* e : filter_entries_by_action(plan.entries, PlanAction::overwrite()))
    overwrite.push_back(overwrite_entry_line(plan, ids, *e));
  write_preview_section(out, "Would be OVERWRITTEN", overwrite, verbose);
  // A file added to a real location can change what a program does there (a key in
  // authorized_keys, a command in ~/.ssh/rc): with --verbose every one of them is named.
  if (verbose) {
    std::vector<std::string> created;
    for (const auto& e : plan.entries)
      if (e.kind == EntryKind::File && e.action.is(ActionKind::Create) && plan.at_real_location(e))
        created.push_back(plan_entry_label_with_location(plan, e) + secret_mark(ids, e));
    // `verbose` is true here, so this list is never cut.
    write_preview_section(out, "Created at a real location", created, verbose);
  }
  write_preview_section(out, "Skipped", collect_skipped_lines(plan, ids), verbose);
  std::vector<std::string> warnings;
  for (const auto& w : plan.warnings) warnings.push_back(text::sanitize_for_terminal(w));
  write_preview_section(out, "Warnings", warnings, verbose);

  // The sections end in a line break, as does the total line when no section follows; one is taken
  // off.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace carrivo::restore::plan
