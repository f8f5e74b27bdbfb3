// The restore's progress lines on standard error: the download line (redrawn at most every 0.2 s),
// the apply line (every 50 entries, and only on a terminal), and the plain lines of the repository
// and extension steps.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/restore/stage/download_progress.hpp"

namespace carrivo::cli::restore_cmd {

struct DownloadRedraw {
  std::optional<std::chrono::steady_clock::time_point> last;
};

// The text to draw for the event at `now` ("\r" and three trailing spaces included), or nothing
// when the line is not to be redrawn yet; a redraw moves `state.last` to `now`.
std::optional<std::string> download_progress_text(DownloadRedraw& state,
                                                  const restore::stage::DownloadProgress& event,
                                                  std::chrono::steady_clock::time_point now);
void show_download_progress(DownloadRedraw& state, const restore::stage::DownloadProgress& event);

// The apply line for the counts, or nothing when it is not redrawn at this entry.
std::optional<std::string> apply_progress_text(std::uint64_t entries_done, std::uint64_t entries_total,
                                               std::uint64_t bytes_done, std::uint64_t bytes_total);
void show_apply_progress(bool terminal, std::uint64_t entries_done, std::uint64_t entries_total,
                         std::uint64_t bytes_done, std::uint64_t bytes_total);

// The text and a line end on standard error.
void print_progress_line(std::string_view text);

}  // namespace carrivo::cli::restore_cmd
