// The capped lists of the restore's reports and of the extension preview.
#pragma once

#include <string>
#include <vector>

#include "platform/fs.hpp"

namespace carrivo::cli::restore_cmd {

// A path as the reports print it: its UTF-8 form with control characters escaped.
std::string shown_path(const platform::fs::Path& path);

inline constexpr std::size_t kReportSectionCap = 40;
inline constexpr std::size_t kPreviewListCap = 60;

// "\n{title} ({count}):\n" and the lines indented by two, at most 40 unless `show_all`; nothing
// for no lines.
void append_report_section(std::string& out, std::string_view title, const std::vector<std::string>& lines,
                           bool show_all);
// "  {title}:\n" and the lines indented by four, at most 60 unless `show_all`; nothing for no lines.
void append_preview_list(std::string& out, std::string_view title, const std::vector<std::string>& lines,
                         bool show_all);

}  // namespace carrivo::cli::restore_cmd
