#include "core/restore/apply/ssh_permissions.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/text/utf8.hpp"
#include "platform/acl.hpp"

namespace carrivo::restore::apply {

namespace fs = platform::fs;

namespace {

constexpr std::string_view kSshItem = "configs/ssh";

bool same_path(const fs::Path& a, const fs::Path& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

}  // namespace

void harden_ssh_permissions(const plan::RestorePlan& plan, ApplyReport& report) {
  bool folder_due = std::any_of(report.created.begin(), report.created.end(),
                                [](const std::string& label) { return label.starts_with("configs/ssh/"); });
  if (!folder_due) {
    for (const auto& [existing, backup] : report.backed_up) {
      for (const auto& e : plan.entries) {
        if (e.item_name == kSshItem && same_path(existing, e.destination)) folder_due = true;
      }
    }
  }
  folder_due = folder_due && plan.is_redirected(kSshItem);

  std::vector<fs::Path> files;
  std::optional<fs::Path> folder;
  for (const auto& e : plan.entries) {
    if (e.item_name != kSshItem || e.kind != plan::EntryKind::File) continue;
    const std::string label = fmt::format("{}/{}", e.item_name, e.stored_path);
    if (std::find(report.created.begin(), report.created.end(), label) == report.created.end()) continue;
    files.push_back(e.destination);
    folder = e.base;
  }
  if (files.empty()) return;

  auto user = platform::current_user_name();
  if (!user || user->empty() || !text::is_valid_utf8(*user)) {
    report.warnings.emplace_back("SSH permissions not hardened: USERNAME is not set");
    return;
  }
  std::vector<std::string> warnings;
  if (folder_due && folder) {
    auto info = fs::symlink_status(*folder);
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
