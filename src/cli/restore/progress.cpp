/*
 * Decides when a progress line is due and writes it to standard error. The two text functions
 * return nothing when no redraw is due and take time and counts as arguments, so they can be
 * tested without a clock or a console; the show functions add those. Each redrawn line starts with
 * a carriage return to overwrite the one before.
 */
#include "cli/restore/progress.hpp"

#include <fmt/format.h>

#include "cli/commands/common.hpp"
#include "platform/console.hpp"

namespace carrivo::cli::restore_cmd {

using std::chrono::nanoseconds;
using std::chrono::seconds;

std::optional<std::string> download_progress_text(DownloadRedraw& state,
                                                  const restore::stage::DownloadProgress& event,
                                                  std::chrono::steady_clock::time_point now) {
  if (state.last && now - *state.last < seconds(1)) {
    // In whole nanoseconds this means at least 0.2 s: a gap of 199,999,999 is held back,
    // 200,000,000 draws.
    const bool waited = now - *state.last > nanoseconds(199'999'999);
    // Lets the finished total appear even right after a redraw; manifest events never count as a
    // last block.
    const bool last_block = event.receiving && event.done >= event.total;
    if (!waited && !last_block) return std::nullopt;
  }
  // Moved only on a redraw. If held-back events moved it too, a stream of events under 0.2 s apart
  // would never redraw.
  state.last = now;
  const std::string text =
      event.receiving ? fmt::format("Downloading: {} / {}", format_mib(event.done), format_mib(event.total))
                      : std::string("Downloading: reading the manifest");
  return fmt::format("\r{}   ", text);
}

void show_download_progress(DownloadRedraw& state, const restore::stage::DownloadProgress& event) {
  if (auto text = download_progress_text(state, event, std::chrono::steady_clock::now()))
    platform::console::write_stderr(*text);
}

std::optional<std::string> apply_progress_text(std::uint64_t entries_done, std::uint64_t entries_total,
                                               std::uint64_t bytes_done, std::uint64_t bytes_total) {
  // With 120 entries this draws at 0, 50, 100 and 120; the second test covers totals that are not
  // multiples of 50.
  if (entries_done % 50 != 0 && entries_done != entries_total) return std::nullopt;
  return fmt::format("\rApplying: {}/{} ({} / {})   ", entries_done, entries_total, format_mib(bytes_done),
                     format_mib(bytes_total));
}

void show_apply_progress(bool terminal, std::uint64_t entries_done, std::uint64_t entries_total,
                         std::uint64_t bytes_done, std::uint64_t bytes_total) {
  if (!terminal) return;
  if (auto text = apply_progress_text(entries_done, entries_total, bytes_done, bytes_total))
    platform::console::write_stderr(*text);
}

void print_progress_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  platform::console::write_stderr(line);
}

}  // namespace carrivo::cli::restore_cmd
