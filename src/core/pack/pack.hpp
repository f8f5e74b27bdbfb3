// Packing turns one folder, or a list of paths below a root folder, into a PackedItem: the
// entries (files, folders, links) the backup will hold for it, with the metadata the manifest
// records and the warnings met on the way. Only metadata is read here; the archive writer reads
// the contents later. Links are recorded by their target and never followed, and nothing outside
// the packed folder is ever visited.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/manifest/manifest.hpp"
#include "core/pack/folder_listings.hpp"
#include "core/pack/pack_error.hpp"
#include "core/pack/scan_options.hpp"
#include "platform/fs.hpp"

namespace carrivo::pack {

namespace fs = platform::fs;

struct PackedItem {
  std::string kind;                      // "folder" from pack_folder, the caller's from pack_files
  std::string name;                      // archive name
  fs::Path source;                       // every entry path is relative to it
  std::vector<manifest::Entry> entries;  // sorted by p in byte order, no two with the same p
  std::vector<std::string> warnings;     // sorted in byte order, no duplicates
  std::uint64_t size = 0;                // sum of the File sizes seen at scan time
  bool secret = false;
};

// The working state of one pack run: entries as recorded, warnings as raised.
struct PackCollector {
  std::vector<manifest::Entry> entries;
  std::vector<std::string> warnings;
};

inline constexpr std::uint32_t kFileMode = 0644;
// A file with any execute bit. Windows reports none, so its files are all kFileMode.
inline constexpr std::uint32_t kExecFileMode = 0755;
inline constexpr std::uint32_t kFolderMode = 0755;

// The whole folder; kind "folder", not secret. A root that is a link to a folder is followed.
// Listings an earlier walk of the folder kept in `kept` are used (and taken) instead of listing
// those folders again.
std::expected<PackedItem, PackError> pack_folder(const fs::Path& folder, std::string_view name,
                                                 const ScanOptions& options, FolderListings* kept = nullptr);

// Paths relative to `root` with '/' separators; a path ending in "/**" is the folder with
// everything below it. Paths that do not exist are passed over silently.
std::expected<PackedItem, PackError> pack_files(const fs::Path& root, const std::vector<std::string>& paths,
                                                std::string_view name, std::string_view kind, bool secret,
                                                const ScanOptions& options);

// Records everything below `folder`; `prefix` is its relative path followed by '/', or empty for
// the item's root. Depth first with its own stack. A folder whose listing is kept in `kept` is not
// listed again; its listing is taken.
std::expected<void, PackError> walk_directory(const fs::Path& folder, std::string_view prefix,
                                              const ScanOptions& options, PackCollector& collector,
                                              FolderListings* kept = nullptr);

// Records a path known to be a folder (not a link to one) under `rel`, unless the options leave it
// out; true when it was recorded (walk into it).
bool add_folder_entry(const fs::Path& path, std::string_view rel, std::string_view name,
                      const ScanOptions& options, PackCollector& collector);

// Records one path under `rel`; true exactly when a Folder entry was recorded (walk into it).
bool add_path_entry(const fs::Path& path, std::string_view rel, std::string_view name,
                    const ScanOptions& options, PackCollector& collector);

PackedItem build_item(PackCollector collector, fs::Path source, std::string_view name, std::string_view kind,
                      bool secret);

// Cancelled when the options carry a cancel flag that is set.
std::expected<void, PackError> check_cancelled(const ScanOptions& options);

// The current time as YYYY-MM-DDTHH:MM:SSZ; a clock before 1970 counts as 1970-01-01T00:00:00Z.
std::string created_now();

}  // namespace carrivo::pack
