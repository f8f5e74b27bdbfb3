/*
 * Narrows access to restored SSH files once the apply has filled its report. It first decides from
 * the report whether the folder itself is due, then walks the plan to collect written files and
 * the folder they belong to, and finally restricts the folder and each file. Failures are gathered
 * as warnings and never stop the remaining files.
 */
#include "core/manifest/item_names.hpp"
#include "core/restore/apply/ssh_permissions.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/paths/paths.hpp"
#include "core/text/utf8.hpp"
#include "platform/acl.hpp"

namespace carrivo::restore::apply {

namespace fs = platform::fs;

namespace {

const std::string kSshItem = manifest::config_item("ssh");

}  // namespace

void harden_ssh_permissions(const plan::RestorePlan& plan, ApplyReport& report) {
  // Labels have the form item/stored path; the added "/" keeps an item whose name merely begins
  // with the same text from matching.
  bool folder_due = std::any_of(report.created.begin(), report.created.end(),
                                [](const std::string& label) { return label.starts_with(kSshItem + "/"); });
  if (!folder_due) {
    for (const auto& [existing, backup] : report.backed_up) {
      for (const auto& e : plan.entries) {
        if (e.item_name() == kSshItem && paths::same_path(existing, e.destination)) folder_due = true;
      }
    }
  }
  // Under an ordinary target the folder keeps its access and only the files are restricted.
  folder_due = folder_due && plan.is_redirected(kSshItem);

  // Entries of other items that land in the real SSH folder (a folder named .ssh restored into the
  // home folder) are SSH files as much as the item's own.
  auto ssh_place = [&plan](const plan::PlanEntry& e) -> const plan::RealPlace* {
    const plan::RealPlace* place = plan.real_place_of(e);
    return place && place->group == "ssh" ? place : nullptr;
  };
  std::vector<fs::Path> files;
  std::optional<fs::Path> folder;
  std::optional<fs::Path> place_folder;
  for (const auto& e : plan.entries) {
    // The SSH item's own entries leave this null, so below a non-null place means an entry of
    // another item.
    const plan::RealPlace* place = e.item_name() == kSshItem ? nullptr : ssh_place(e);
    if (!place && e.item_name() != kSshItem) continue;
    const std::string label = fmt::format("{}/{}", e.item_name(), e.stored_path);
    // Created labels, not the plan, decide: an entry the apply left alone is not touched here
    // either.
    const bool written = std::find(report.created.begin(), report.created.end(), label) != report.created.end();
    if (place && (written || std::any_of(report.backed_up.begin(), report.backed_up.end(),
                                         [&](const auto& b) { return paths::same_path(b.first, e.destination); })))
      place_folder = place->path;
    if (e.kind != plan::EntryKind::File || !written) continue;
    files.push_back(e.destination);
    if (!place) folder = e.base();
  }
  // A real SSH folder reached through another item takes precedence and needs no redirection of
  // the SSH item.
  if (place_folder) {
    folder = place_folder;
    folder_due = true;
  }
  // Comes before the user lookup, so a restore that wrote no SSH file gives no warning about the
  // user name.
  if (files.empty()) return;

  auto user = platform::current_user_name();
  if (!user || user->empty() || !text::is_valid_utf8(*user)) {
    report.warnings.emplace_back("SSH permissions not hardened: USERNAME is not set");
    return;
  }
  std::vector<std::string> warnings;
  if (folder_due && folder) {
    auto info = fs::symlink_status(*folder);
    // A link or other reparse point is skipped, so the change cannot land on a folder elsewhere.
    if (info && info->type == fs::EntryType::Folder && info->reparse_tag == 0) {
      if (auto msg = platform::restrict_to_user(*folder, fmt::format("{}:(OI)(CI)F", *user), true))
        warnings.push_back(fmt::format("{}: {}", fs::path_to_utf8(*folder), *msg));
    }
  }
  for (const auto& f : files) {
    if (auto msg = platform::restrict_to_user(f, fmt::format("{}:F", *user), false))
      warnings.push_back(fmt::format("{}: {}", fs::path_to_utf8(f), *msg));
  }
  for (auto& w : warnings) report.warnings.push_back(std::move(w));
}

}  // namespace carrivo::restore::apply
