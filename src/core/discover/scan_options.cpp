/*
 * Builds the default scan options: a fixed list of folder names to skip, with the other fields
 * left as ScanOptions initialises them.
 */
#include "core/discover/scan_options.hpp"

namespace carrivo::discover {

ScanOptions default_scan_options() {
  ScanOptions o;
  o.skip_names = {"node_modules", "target",      "dist",          "build",        "out",     ".next",
                  ".nuxt",        ".venv",       "venv",          "__pycache__",  ".gradle", ".cache",
                  ".tox",         ".mypy_cache", ".pytest_cache", ".parcel-cache"};
  return o;
}

}  // namespace carrivo::discover
