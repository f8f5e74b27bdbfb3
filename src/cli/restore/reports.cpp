/*
 * Builds the restore's reports as strings, with thin print functions that send the extension texts
 * to standard output. For the Restore report, take_secret_skips has to run first and its result
 * has to be passed to render_restore_report: it removes the secret items' entries from the report,
 * which would otherwise be listed by path, and keeps only counts. The extension functions share
 * extension_with_version and read the saved lists without changing them.
 */
#include "cli/restore/reports.hpp"

#include <iterator>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "cli/restore/sections.hpp"
#include "core/text/text.hpp"
#include "platform/console.hpp"

namespace carrivo::cli::restore_cmd {

namespace apply = restore::apply;
using text::sanitize_for_terminal;

namespace {

// Appends formatted text straight to the string. The format_string parameter lets fmt check the
// placeholders against the argument types at compile time, so the format has to be a constant.
template <class... A>
void put(std::string& out, fmt::format_string<A...> f, A&&... args) {
  fmt::format_to(std::back_inserter(out), f, std::forward<A>(args)...);
}

// One "path: message" line for each pair, in the order given.
std::vector<std::string> path_message_lines(const std::vector<apply::PathPair>& pairs) {
  std::vector<std::string> lines;
  lines.reserve(pairs.size());
  for (const auto& [path, message] : pairs)
    lines.push_back(fmt::format("{}: {}", shown_path(path), sanitize_for_terminal(message)));
  return lines;
}

std::vector<std::string> sanitize_all(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(sanitize_for_terminal(t));
  return out;
}

}  // namespace

// Works in two passes: the plan's entries give the destinations that belong to secret items, then
// the report's skipped paths are matched against those destinations. The report itself names no
// item, so the path is the only link between the two. The report is changed in place, so a second
// call on it would find nothing left to count.
SecretSkips take_secret_skips(apply::ApplyReport& report, const restore::plan::RestorePlan& plan) {
  SecretSkips out;
  // Holds views of the plan's ids, so the plan must stay unchanged while this set is in use.
  std::unordered_set<std::string_view> secret_ids;
  for (const auto& item : plan.items)
    if (item.secret) secret_ids.insert(item.id);
  // Without secret items the report is left untouched.
  if (secret_ids.empty()) return out;
  // Destination -> the position of its item's count.
  std::unordered_map<platform::fs::Path::string_type, std::size_t> secret_destinations;
  // Stores positions rather than pointers, because per_item may reallocate as it grows.
  std::unordered_map<std::string_view, std::size_t> slot_of_item;
  for (const auto& e : plan.entries) {
    if (!e.action.is(restore::plan::ActionKind::NotRestored) || !secret_ids.contains(e.item_id())) continue;
    // The size before the append is the new item's position. If entries come from items A, B, A,
    // then A gets 0, B gets 1, and the third entry finds 0 again.
    auto [it, added] = slot_of_item.try_emplace(e.item_id(), out.per_item.size());
    if (added) out.per_item.emplace_back(e.item_name(), 0);
    // If two entries share a destination, the first one keeps it.
    secret_destinations.emplace(e.destination.native(), it->second);
  }
  // The predicate counts as well as selects; it runs once for each element, so no entry is counted
  // twice.
  std::erase_if(report.skipped_by_plan, [&](const apply::PathPair& skipped) {
    const auto it = secret_destinations.find(skipped.first.native());
    if (it == secret_destinations.end()) return false;
    ++out.per_item[it->second].second;
    ++out.total;
    return true;
  });
  // Drops items whose planned skips never appeared in the report. It has to come after the
  // counting, since removing an item shifts the positions stored above.
  std::erase_if(out.per_item, [](const auto& item) { return item.second == 0; });
  return out;
}

// Counts come first and details after. The lines vector is reused between sections, so each one
// clears or reassigns it before adding its own lines.
std::string render_restore_report(const apply::ApplyReport& report,
                                  const std::vector<std::string>& plan_warnings, bool verbose,
                                  const SecretSkips& secret_skips) {
  std::string out;
  if (report.stop_reason)
    put(out, "\n*** RESTORE STOPPED EARLY: {}. Not everything was restored. ***\n", *report.stop_reason);
  put(out, "\nRestore report{}\n", report.interrupted ? " (INTERRUPTED: not everything was processed)" : "");
  put(out, "  created:            {}\n", report.created.size());
  put(out, "  already identical:  {}\n", report.identical);
  put(out, "  backed up:          {}\n", report.backed_up.size());
  put(out, "  skipped (existing): {}\n", report.skipped_existing.size());
  // Adds back what take_secret_skips removed: 5 skipped entries, 2 of them secret, show as 3 + 2 =
  // 5.
  put(out, "  skipped (plan):     {}\n", report.skipped_by_plan.size() + secret_skips.total);
  put(out, "  failed:             {}\n", report.failed.size());
  put(out, "  links failed:       {}\n", report.links_failed.size());

  std::vector<std::string> lines;
  for (const auto& [existing, backup] : report.backed_up)
    lines.push_back(fmt::format("{}  ->  {}", shown_path(existing), shown_path(backup)));
  append_report_section(out, "Existing items renamed (nothing was deleted)", lines, verbose);
  lines.clear();
  for (const auto& p : report.skipped_existing) lines.push_back(shown_path(p));
  append_report_section(out, "Skipped, existing item kept", lines, verbose);
  lines = path_message_lines(report.skipped_by_plan);
  // Gives the item's name and a count only, so the paths of secret entries stay out of the verbose
  // report too.
  for (const auto& [name, count] : secret_skips.per_item)
    lines.push_back(fmt::format("{}: {} entries [SECRET] (names not shown)", sanitize_for_terminal(name), count));
  append_report_section(out, "Skipped by the plan", lines, verbose);
  // Failures, links and warnings pass true in place of verbose, so the user's flag has no effect
  // on these sections.
  append_report_section(out, "FAILED", path_message_lines(report.failed), true);
  append_report_section(out, "Links not created", path_message_lines(report.links_failed), true);
  lines = sanitize_all(report.warnings);
  for (const auto& w : plan_warnings) lines.push_back(sanitize_for_terminal(w));
  append_report_section(out, "Warnings", lines, true);
  put(out, "\n{}\n", kNotInstalledNote);
  return out;
}

// The lookup uses the id as saved and only the output is sanitized; sanitizing first could miss
// the stored key.
std::string extension_with_version(const apply::SavedExtensionLists& lists, std::string_view id) {
  const auto it = lists.versions.find(std::string(id));
  if (it == lists.versions.end()) return sanitize_for_terminal(id);
  return fmt::format("{}@{}", sanitize_for_terminal(id), sanitize_for_terminal(it->second));
}

std::string render_extensions_preview(const apply::SavedExtensionLists& lists, bool no_extensions,
                                      bool verbose) {
  std::string out;
  // Saved versions alone don't bring up the preview. A warning alone does, and the counts then
  // read 0.
  if (lists.vscode.empty() && lists.zed.empty() && lists.warnings.empty()) return out;
  out += "\nEditor extensions:\n";
  if (no_extensions) {
    out += "  --no-extensions: no VS Code extension will be installed.\n";
  } else {
    put(out,
        "  {} VS Code extensions will be installed with `code --install-extension` (use --no-extensions to "
        "skip);\n",
        lists.vscode.size());
  }
  put(out, "  {} Zed extensions are listed in the final report (Zed has no extension CLI)\n",
      lists.zed.size());
  std::vector<std::string> lines;
  for (const auto& id : lists.vscode) lines.push_back(extension_with_version(lists, id));
  append_preview_list(out, "VS Code (installed at their latest version)", lines, verbose);
  append_preview_list(out, "Zed", sanitize_all(lists.zed), verbose);
  for (const auto& w : lists.warnings) put(out, "  note: {}\n", sanitize_for_terminal(w));
  return out;
}

void print_extensions_preview(const apply::SavedExtensionLists& lists, bool no_extensions, bool verbose) {
  platform::console::write_stdout(render_extensions_preview(lists, no_extensions, verbose));
}

// A reason takes precedence: when it is set, installs is not read and all VS Code ids are listed
// as not installed. Without a reason, installs supplies the results. With neither, only the
// heading and any Zed names appear.
std::string render_extensions_report(const apply::SavedExtensionLists& lists,
                                     const apply::ExtensionInstallReport* installs,
                                     std::optional<std::string_view> reason) {
  std::string out = "\nEditor extensions report\n";
  if (reason) {
    put(out, "  {}\n", *reason);
    if (!lists.vscode.empty()) {
      out += "  VS Code extensions not installed:\n";
      for (const auto& id : lists.vscode) put(out, "    {}\n", extension_with_version(lists, id));
    }
  } else if (installs) {
    // With no CLI there are no results to list, so the single message replaces the installed and
    // failed counts and gives the number of saved ids.
    if (installs->cli_missing) {
      put(out,
          "  VS Code CLI (code) was not found on PATH: {} extensions were NOT installed. Install VS Code and "
          "run "
          "`code --install-extension <id>` for each, or restore again.\n",
          lists.vscode.size());
    } else {
      // This note and the time limit note are tested separately, and the counts below still show
      // what was done before the stop.
      if (installs->interrupted) out += "  *** INTERRUPTED: the remaining extensions were not tried ***\n";
      if (installs->time_limit_reached)
        out +=
            "  *** The 30 minute limit for installing was reached: the remaining extensions were not tried "
            "***\n";
      put(out, "  VS Code installed: {}\n", installs->installed.size());
      for (const auto& id : installs->installed) {
        // The latest version is what gets installed, so a saved version is shown beside it for
        // comparison; an id without one is printed alone.
        const auto it = lists.versions.find(id);
        if (it != lists.versions.end())
          put(out, "    {} (saved version {}; latest installed)\n", sanitize_for_terminal(id),
              sanitize_for_terminal(it->second));
        else
          put(out, "    {}\n", sanitize_for_terminal(id));
      }
      put(out, "  VS Code failed: {}\n", installs->failed.size());
      for (const auto& [id, message] : installs->failed)
        put(out, "    {}: {}\n", sanitize_for_terminal(id), sanitize_for_terminal(message));
    }
  }
  // Stands outside the branches above, so the Zed names are listed whether or not VS Code installs
  // were tried.
  if (!lists.zed.empty()) {
    std::string names;
    for (const auto& z : lists.zed) {
      if (!names.empty()) names += ", ";
      names += sanitize_for_terminal(z);
    }
    put(out, "  Zed has no extension CLI: install these from Zed's Extensions gallery: {}\n", names);
  }
  return out;
}

void print_extensions_report(const apply::SavedExtensionLists& lists,
                             const apply::ExtensionInstallReport* installs,
                             std::optional<std::string_view> reason) {
  platform::console::write_stdout(render_extensions_report(lists, installs, reason));
}

}  // namespace carrivo::cli::restore_cmd
