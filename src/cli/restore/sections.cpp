/*
 * Formats the lists in the restore's reports and previews: each public function writes its own
 * heading and leaves the lines and the cap to one shared helper. Output is appended to the
 * caller's string, so sections appear in the order of the calls. Lines are written as given, so
 * callers must escape control characters first, for paths with shown_path.
 */
#include "cli/restore/sections.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text/text.hpp"

namespace carrivo::cli::restore_cmd {

namespace {

void append_capped(std::string& out, const std::vector<std::string>& lines, bool show_all, std::size_t cap,
                   std::string_view indent) {
  const std::size_t shown = show_all ? lines.size() : std::min(lines.size(), cap);
  for (std::size_t i = 0; i < shown; ++i) fmt::format_to(std::back_inserter(out), "{}{}\n", indent, lines[i]);
  // With 45 lines and a cap of 40 this adds "... and 5 more"; a list exactly at the cap gets no
  // such line.
  if (shown < lines.size())
    fmt::format_to(std::back_inserter(out), "{}... and {} more (use --verbose)\n", indent,
                   lines.size() - shown);
}

}  // namespace

std::string shown_path(const platform::fs::Path& path) {
  return text::sanitize_for_terminal(platform::fs::path_to_utf8(path));
}

void append_report_section(std::string& out, std::string_view title, const std::vector<std::string>& lines,
                           bool show_all) {
  if (lines.empty()) return;
  fmt::format_to(std::back_inserter(out), "\n{} ({}):\n", title, lines.size());
  append_capped(out, lines, show_all, kReportSectionCap, "  ");
}

void append_preview_list(std::string& out, std::string_view title, const std::vector<std::string>& lines,
                         bool show_all) {
  if (lines.empty()) return;
  fmt::format_to(std::back_inserter(out), "  {}:\n", title);
  append_capped(out, lines, show_all, kPreviewListCap, "    ");
}

}  // namespace carrivo::cli::restore_cmd
