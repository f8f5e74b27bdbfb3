/*
 * Builds the default scan settings afresh on each call, so callers can add left_out folders or a
 * cancel flag to their own copy.
 */
#include "core/pack/scan_options.hpp"

namespace carrivo::pack {

ScanOptions default_scan_options() {
  ScanOptions o;
  o.skip_names = {"node_modules", "target",      "dist",          "build",        "out",     ".next",
                  ".nuxt",        ".venv",       "venv",          "__pycache__",  ".gradle", ".cache",
                  ".tox",         ".mypy_cache", ".pytest_cache", ".parcel-cache"};
  return o;
}

}  // namespace carrivo::pack
