// The conversation history of Claude (its project conversations) and Codex (its sessions): each
// folder that holds anything becomes one secret "history/<tool>" item, taken whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pack/scan_options.hpp"
#include "core/pack/pack.hpp"
#include "platform/fs.hpp"

namespace carrivo::discover {

using pack::ScanOptions;

struct HistorySource {
  std::string label;
  pack::PackedItem item;  // "history/<id>", kind "history", secret
  std::string id;
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
};

// In tool order (claude, codex); only the cancel flag of the options is used. Never fails: a
// source that cannot be packed, or is cancelled, is left out.
std::vector<HistorySource> discover_history(const pack::ScanOptions& options);
// Nothing without a home folder and for ids other than claude and codex.
std::optional<platform::fs::Path> history_folder(std::string_view id);

}  // namespace carrivo::discover
