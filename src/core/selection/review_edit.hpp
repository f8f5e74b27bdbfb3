// The review list as text, and the lookups and tick edits of the review dialogue. Rows are never
// added, removed or reordered here, so numbers stay valid for the whole dialogue.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/selection/review_item.hpp"

namespace carrivo::selection {

// Lines ended by "\n"; the detailed form also lists the warnings of rows that are not secret.
std::string render_review_list(const ReviewList& list, bool detailed);

// Positions are 0-based.
std::optional<std::size_t> find_item_by_key(const ReviewList& list, std::string_view text);
// A row number (1-based, ASCII digits only) or a key.
std::optional<std::size_t> resolve_item_ref(const ReviewList& list, std::string_view text);

// Returns the references that named no row, trimmed, in the given order.
std::vector<std::string> set_ticked_by_refs(ReviewList& list, const std::vector<std::string>& refs, bool ticked,
                                            bool numbers_allowed);
std::vector<std::string> tick_by_refs(ReviewList& list, const std::vector<std::string>& refs);
std::vector<std::string> untick_by_refs(ReviewList& list, const std::vector<std::string>& refs);
// Keys only: a remembered key that looks like a number is still a key.
std::vector<std::string> untick_by_keys(ReviewList& list, const std::vector<std::string>& keys);

std::vector<std::string> unticked_keys(const ReviewList& list);
std::vector<std::string> all_item_keys(const ReviewList& list);
ReviewTotals ticked_totals(const ReviewList& list);

}  // namespace carrivo::selection
