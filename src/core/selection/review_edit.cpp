/*
 * Prints the review list and turns what the user types into tick changes. A reference is trimmed,
 * read as a row number where numbers are allowed, and otherwise looked up as a key; the edit
 * functions all pass through set_ticked_by_refs. Only the tick marks of rows change, and the
 * totals are worked out afresh from them at each call.
 */
#include "core/selection/review_edit.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/selection/item_keys.hpp"
#include "core/selection/review_list.hpp"
#include "core/text/display.hpp"
#include "core/text/utf8.hpp"

namespace carrivo::selection {

using text::display_text;

namespace {

std::string mib(std::uint64_t bytes) {
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / 1048576.0);
}

// False for empty text, so a blank reference goes on to the key lookup instead of being parsed as
// a number.
bool all_ascii_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An identical key wins at once. Otherwise a match without regard to case counts only when it is
// the sole one, so an ambiguous key names no row rather than the first that fits.
std::optional<std::size_t> find_exact_or_single(const ReviewList& list, std::string_view key) {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].key == key) return i;
  std::optional<std::size_t> hit;
  std::size_t count = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (keys_match(list[i].key, key)) {
      hit = i;
      ++count;
    }
  }
  if (count == 1) return hit;
  return std::nullopt;
}

}  // namespace

std::string render_review_list(const ReviewList& list, bool detailed) {
  if (list.empty()) return "Nothing to back up.\n";
  std::string out;
  bool any_secret = false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const ReviewItem& row = list[i];
    any_secret = any_secret || row.secret;
    out += fmt::format("{} {:>2}. {} ({}) {} files, {}", row.ticked ? "[x]" : "[ ]", i + 1, display_text(row.label),
                       item_kind_name(row.kind), row.files, mib(row.size));
    if (row.secret) out += " [SECRET]";
    if (!row.warnings.empty()) out += fmt::format(", {} warnings", row.warnings.size());
    out += fmt::format("   key: {}\n", display_text(row.key));
    if (row.ticked) {
      // Each ticked row is compared with every other ticked row, so an overlapping pair is
      // reported under both, and unticking either one removes both lines.
      for (std::size_t j = 0; j < list.size(); ++j) {
        if (j == i || !list[j].ticked || !items_overlap(row, list[j])) continue;
        out += fmt::format("       warning: overlaps with {}: its files would be stored twice\n",
                           display_text(list[j].label));
      }
    }
    for (const auto& note : row.notes) out += fmt::format("       {}\n", display_text(note));
    // A secret row still shows how many warnings it has, but their text is held back even in the
    // detailed form.
    if (detailed && !row.secret) {
      for (const auto& w : row.warnings) out += fmt::format("       warning: {}\n", display_text(w));
    }
  }
  if (any_secret) out += "Secret items are marked; their contents are never displayed.\n";
  const ReviewTotals totals = ticked_totals(list);
  out += fmt::format("Ticked: {} items, {} files, {}\n", totals.items, totals.files, mib(totals.bytes));
  return out;
}

std::optional<std::size_t> find_item_by_key(const ReviewList& list, std::string_view text) {
  const std::string_view trimmed = text::trim_unicode_space(text);
  if (auto hit = find_exact_or_single(list, trimmed)) return hit;
  // A reference without a colon gets a second try as a configuration id: "ssh" finds "config:ssh".
  // One with a colon already names its kind and is not retried.
  if (trimmed.empty() || trimmed.find(':') != std::string_view::npos) return std::nullopt;
  return find_exact_or_single(list, "config:" + std::string(trimmed));
}

std::optional<std::size_t> resolve_item_ref(const ReviewList& list, std::string_view text) {
  const std::string_view trimmed = text::trim_unicode_space(text);
  // Text made of digits is final as a number and never falls back to a key; "+2" is not all digits
  // and is looked up as a key.
  if (all_ascii_digits(trimmed)) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), n);
    // A number too large for 64 bits fails here and names no row.
    if (ec != std::errc() || end != trimmed.data() + trimmed.size()) return std::nullopt;
    // Zero has to be refused before the subtraction below, which would wrap around.
    if (n == 0 || n > list.size()) return std::nullopt;
    return static_cast<std::size_t>(n - 1);
  }
  return find_item_by_key(list, trimmed);
}

std::vector<std::string> set_ticked_by_refs(ReviewList& list, const std::vector<std::string>& refs, bool ticked,
                                            bool numbers_allowed) {
  std::vector<std::string> unmatched;
  // Matched references take effect even when others fail; the caller learns of the failures only
  // from the returned list.
  for (const auto& ref : refs) {
    auto hit = numbers_allowed ? resolve_item_ref(list, ref) : find_item_by_key(list, ref);
    if (hit)
      list[*hit].ticked = ticked;
    else
      unmatched.emplace_back(text::trim_unicode_space(ref));
  }
  return unmatched;
}

std::vector<std::string> tick_by_refs(ReviewList& list, const std::vector<std::string>& refs) {
  return set_ticked_by_refs(list, refs, true, true);
}

std::vector<std::string> untick_by_refs(ReviewList& list, const std::vector<std::string>& refs) {
  return set_ticked_by_refs(list, refs, false, true);
}

std::vector<std::string> untick_by_keys(ReviewList& list, const std::vector<std::string>& keys) {
  return set_ticked_by_refs(list, keys, false, false);
}

std::vector<std::string> unticked_keys(const ReviewList& list) {
  std::vector<std::string> keys;
  for (const auto& row : list)
    if (!row.ticked) keys.push_back(row.key);
  return keys;
}

std::vector<std::string> all_item_keys(const ReviewList& list) {
  std::vector<std::string> keys;
  for (const auto& row : list) keys.push_back(row.key);
  return keys;
}

ReviewTotals ticked_totals(const ReviewList& list) {
  ReviewTotals t;
  for (const auto& row : list) {
    if (!row.ticked) continue;
    ++t.items;
    t.bytes += row.size;
    t.files += row.files;
  }
  return t;
}

}  // namespace carrivo::selection
