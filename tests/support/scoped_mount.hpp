// A file system mounted at a folder for as long as the value lives: a small tmpfs is a real full
// disk or a second volume, a bindfs with --chmod-deny refuses every mode change as FAT does.
// Mounting needs root (and FUSE, for bindfs) and a sandbox that allows it: a test skips when
// mounted() is false.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace carrivo::testing {

class ScopedMount {
 public:
  static ScopedMount tmpfs(const platform::fs::Path& at, std::string_view size) {
    return ScopedMount({"mount", "-t", "tmpfs", "-o", fmt::format("size={}", size), "tmpfs",
                        platform::fs::path_to_utf8(at)},
                       at);
  }
  // `under` seen at `at`, with every mode change refused.
  static ScopedMount refusing_modes(const platform::fs::Path& under, const platform::fs::Path& at) {
    if (!platform::fs::create_dirs(under)) return ScopedMount(at);
    return ScopedMount(
        {"bindfs", "--chmod-deny", platform::fs::path_to_utf8(under), platform::fs::path_to_utf8(at)}, at);
  }

  ~ScopedMount() {
    if (mounted_) (void)run({"umount", platform::fs::path_to_utf8(at_)});
  }
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;

  bool mounted() const { return mounted_; }

 private:
  explicit ScopedMount(platform::fs::Path at) : at_(std::move(at)) {}
  ScopedMount(std::vector<std::string> argv, platform::fs::Path at) : at_(std::move(at)) {
    mounted_ = platform::fs::create_dirs(at_) && run(std::move(argv));
  }
  static bool run(std::vector<std::string> argv) {
    platform::process::SpawnOptions o;
    o.argv = std::move(argv);
    o.search_path = true;
    o.stdin_mode = platform::process::Stdio::Null;
    o.stdout_mode = o.stderr_mode = platform::process::Stdio::Null;
    auto r = platform::process::run(o, {}, std::nullopt);
    return r && r->status.success();
  }

  platform::fs::Path at_;
  bool mounted_ = false;
};

}  // namespace carrivo::testing
