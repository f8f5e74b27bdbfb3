// The settings handed to every folder walk (packing, the repository search and capture, the
// configuration groups) and to the archive writer. Walks only read them.
#pragma once

#include <string>
#include <vector>

#include "core/cancel/cancel.hpp"
#include "platform/fs.hpp"

namespace carrivo::pack {

struct ScanOptions {
  // Folder names a walk never enters (exact bytes, case-sensitive); never applied to the root.
  std::vector<std::string> skip_names;
  // Folders left out with everything below them, because they are stored as items of their own
  // (repositories); matched component by component without regard to case.
  std::vector<platform::fs::Path> left_out;
  // When present and set, walks stop with a cancellation before the next folder, path, file or
  // read block.
  CancelView cancel;
};

// The 16 build and cache folder names, nothing left out, no cancel flag.
ScanOptions default_scan_options();

}  // namespace carrivo::pack
