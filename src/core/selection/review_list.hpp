// Gathers everything a backup will hold into the review list: the chosen folders, the git
// repositories inside them (captured, or stored as plain folders when git cannot), the
// configuration groups, the editor extension lists and, on request, the conversation history.
// Each row already carries its packed items, so the ticked rows go straight to the archive writer.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/discover/history.hpp"
#include "core/pack/scan_options.hpp"
#include "core/pack/pack.hpp"
#include "core/pack/pack_error.hpp"
#include "core/selection/review_item.hpp"
#include "platform/fs.hpp"

namespace carrivo::selection {

using pack::ScanOptions;

inline constexpr std::string_view kGitNotFoundNotice = "git not found: repositories are backed up as plain folders";

// The review list with what its caller is to show. Every row starts ticked.
struct ReviewScan {
  ReviewList rows;
  // kGitNotFoundNotice when folders are given and git cannot be run.
  std::optional<std::string> notice;
  // The notes of the editor extension capture (when configurations were asked for).
  std::vector<std::string> extension_notes;
};
// `full_bundle_limit_kib`: the largest bundle of a repository's whole history that is kept.
std::expected<ReviewScan, pack::PackError> build_review_list(const std::vector<platform::fs::Path>& folders,
                                                             bool configs, const pack::ScanOptions& options,
                                                             std::uint64_t full_bundle_limit_kib);

// One secret row per source, key "history:" and the tool id.
void add_history_items(ReviewList& list, std::vector<discover::HistorySource> sources, bool ticked);

// The items of the ticked rows in list order, each row's own item before its extra items.
std::vector<pack::PackedItem> into_ticked_sources(ReviewList list);

// Whether the two rows would store the same files twice.
bool items_overlap(const ReviewItem& a, const ReviewItem& b);

// Cancelled unchanged; anything else becomes an Io error "cannot scan folder {}: {}".
pack::PackError scan_error_note(const pack::PackError& error, const platform::fs::Path& folder);

}  // namespace carrivo::selection
