// The eight configuration groups of the user's tools: where each lives on this PC (its base
// folder), which files below the base belong to it, and the discovery that packs each group
// present into one "configs/<id>" item. The restore side uses the same bases and patterns to put
// a stored group back and to decide which stored paths may be written there.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pack/scan_options.hpp"
#include "core/pack/pack.hpp"
#include "core/pack/pack_error.hpp"
#include "platform/fs.hpp"

namespace carrivo::discover {

using pack::ScanOptions;

// A File entry over this many bytes is dropped from a group.
inline constexpr std::uint64_t kConfigFileLimit = 20971520;

// One group found on this PC.
struct DiscoveredSource {
  std::string label;
  pack::PackedItem item;  // "configs/<id>", kind "config"
  std::string id;
  bool secret = false;
  std::uint64_t bytes = 0;  // the item's size
  std::uint64_t files = 0;  // its File entries
};

// The group ids in discovery order.
const std::vector<std::string_view>& config_group_ids();
// The label of a group id; nothing for an unknown id.
std::optional<std::string_view> config_group_label(std::string_view id);

// Appends each group present to `found` as soon as it is built; the only error is Cancelled, and
// the groups found before it stay in `found`.
std::expected<void, pack::PackError> discover_config_groups(const pack::ScanOptions& options,
                                                            std::vector<DiscoveredSource>& found);
// On an error nothing is returned but the error.
std::expected<std::vector<DiscoveredSource>, pack::PackError> discover_configs(const pack::ScanOptions& options);
// The groups found before an error.
std::vector<DiscoveredSource> discover_configs_lenient(const pack::ScanOptions& options);

// Nothing for extensions, unknown ids, and groups whose home or APPDATA folder is unknown.
std::optional<platform::fs::Path> config_group_base(std::string_view id);
// Nothing for ssh, extensions and unknown ids; ".config/" patterns only while the home folder is known.
std::optional<std::vector<std::string>> config_group_patterns(std::string_view id);
// Whether a '/'-separated path stored in a group's item may be written into the group's real folder.
bool config_path_allowed(std::string_view id, std::string_view stored_path);
// The credential-name test: "credential" or "token" in the ASCII-lowered name, or "auth.json".
bool is_secret_file_name(std::string_view name);

}  // namespace carrivo::discover
