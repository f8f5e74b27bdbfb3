// A stand-in for the review list of the discovery layer while that layer is built elsewhere: one
// ticked folder row per chosen folder, no repositories, settings or history. Same names and shapes
// as the real list, so that the dialogue and the command switch over by their includes alone.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/discover/scan_options.hpp"
#include "core/pack/pack.hpp"
#include "core/pack/pack_error.hpp"

namespace carrivo::cli::backup::stand_in {

struct ReviewItem {
  std::string key;
  std::string label;
  std::vector<std::string> warnings;
  pack::PackedItem item;
  std::uint64_t size = 0;
  std::uint64_t files = 0;
  bool secret = false;
  bool ticked = true;
};
using ReviewList = std::vector<ReviewItem>;

struct ReviewTotals {
  std::uint64_t items = 0;
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
};

struct HistorySource {
  std::string tool;
  std::uint64_t size = 0;
};

std::expected<ReviewList, pack::PackError> build_review_list(const std::vector<std::filesystem::path>& folders,
                                                             bool configs, const discover::ScanOptions& options);
std::string render_review_list(const ReviewList& list, bool detailed);
std::optional<std::size_t> resolve_item_ref(const ReviewList& list, std::string_view ref);
std::vector<std::string> untick_by_keys(ReviewList& list, const std::vector<std::string>& keys);
std::vector<std::string> untick_by_refs(ReviewList& list, const std::vector<std::string>& refs);
std::vector<std::string> tick_by_refs(ReviewList& list, const std::vector<std::string>& refs);
std::vector<std::string> unticked_keys(const ReviewList& list);
std::vector<std::string> all_item_keys(const ReviewList& list);
ReviewTotals ticked_totals(const ReviewList& list);
std::vector<pack::PackedItem> into_ticked_sources(ReviewList&& list);
std::vector<std::filesystem::path> normalize_folders(const std::vector<std::filesystem::path>& folders);
std::vector<HistorySource> discover_history(const discover::ScanOptions& options);
void add_history_items(ReviewList& list, std::vector<HistorySource> sources, bool ticked);
std::vector<std::string> take_extension_notes();
std::filesystem::path extensions_work_folder();

}  // namespace carrivo::cli::backup::stand_in
