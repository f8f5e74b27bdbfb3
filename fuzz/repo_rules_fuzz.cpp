// Fuzz target: any text as a value of a repository record (a ref, remote or folder name, a remote
// URL, a path inside the repository, a link target, a tag object in Base64) or as a staged diff.
// No rule may crash, and what a rule lets through must really have the properties the rebuild
// relies on before it hands the value to git or the disk.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/paths/stored_path.hpp"
#include "core/repo/restore/exec_bits.hpp"
#include "core/repo/restore/overlay.hpp"
#include "core/repo/restore/rebuild.hpp"
#include "core/repo/restore/repo_rules.hpp"
#include "platform/env.hpp"

namespace {

using namespace carrivo;

bool has_component(std::string_view s, std::string_view seps, std::string_view wanted) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t sep = s.find_first_of(seps, start);
    if (s.substr(start, sep == std::string_view::npos ? sep : sep - start) == wanted) return true;
    if (sep == std::string_view::npos) return false;
    start = sep + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (!repo::check_repo_relative_path(input)) {
    if (paths::check_stored_path(input) || paths::check_windows_name(input)) std::abort();
    for (auto c : paths::split_stored_path(input))
      if (repo::is_git_dir_spelling(c)) std::abort();
  }
  if (!repo::check_repo_folder_name(input)) {
    if (input.empty() || input == "." || input == ".." || input.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos)
      std::abort();
  }
  if (repo::is_valid_ref_name(input)) {
    if (input.size() > 255 || input.front() == '-' || input.find("..") != std::string_view::npos ||
        input.find_first_of(" \t\n\r") != std::string_view::npos)
      std::abort();
  }
  if (repo::is_valid_remote_name(input) && input.find('/') != std::string_view::npos) std::abort();
  if (repo::is_acceptable_remote_url(input, false)) {
    // Never an option to git, never a helper transport, never a local path.
    if (input.front() == '-' || input.find_first_of(" \t\n\r\\") != std::string_view::npos ||
        input.starts_with("ext::") || input.starts_with("file:"))
      std::abort();
  }
  if (!repo::is_unsafe_link_target(std::string(input))) {
    if (input.empty() || input.front() == '/' || input.front() == '\\' || has_component(input, "/\\", ".."))
      std::abort();
  }
  if (auto decoded = repo::decode_base64(input); decoded && decoded->size() > size * 3 / 4 + 1) std::abort();
  (void)repo::parse_batch_check_line(input);

  // The same bytes as a staged diff: at most the staged paths come back.
  repo::StagedDiffModes modes;
  std::size_t start = 0;
  while (start <= input.size()) {
    const std::size_t end = std::min(input.find('\n', start), input.size());
    modes.line(input.substr(start, end - start));
    start = end + 1;
  }
  for (const auto& [path, exec] : modes.take({"a", "run.sh"}))
    if (path != "a" && path != "run.sh") std::abort();
  return 0;
}
