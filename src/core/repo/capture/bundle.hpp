// The git bundle a capture keeps of a repository's commits, with the git records the rebuild reads
// beside it: the remote it can lean on, shallow and partial clones, the two diffs, and the facts the
// rebuild needs or warns about. (The tools' conversation histories are discover's.)
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/git/repo_error.hpp"
#include "core/repo/capture/capture_work.hpp"

namespace carrivo::repo {

inline constexpr std::uint64_t kBundleCeilingKib = 8388608;      // 8 GiB

// The first line beginning with `key` whose rest reads as a number; 0 when none.
std::uint64_t parse_kib_field(std::string_view output, std::string_view key);

// The full-bundle size setting (the text of CARRIVO_FULL_BUNDLE_MAX_BYTES, bytes) in whole KiB; the
// default when there is none or it does not read as a number.
std::uint64_t full_bundle_limit_kib(const std::optional<std::string>& setting);

void push_head_rev(std::vector<std::string>& revisions);

// Fills the remote, bundle, diff, stash, ref, tag, config, submodule, LFS and
// operation fields of work.meta and adds the notes. The bundle, when kept, is "unpushed.bundle" in
// the capture folder.
std::expected<void, git::RepoError> capture_bundle_and_records(CaptureWork& work);

}  // namespace carrivo::repo
