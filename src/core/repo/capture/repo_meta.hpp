// repo.json, the record of one captured repository: what the capture found out and everything the
// rebuild needs besides the bundle, the diffs and the working-tree files. The writer's bytes are
// fixed (pretty JSON, two spaces, every key always written); the reader is strict.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/git/branch_ref.hpp"
#include "core/git/repo_error.hpp"
#include "core/json/reader.hpp"

namespace carrivo::repo {

using git::BranchRef;

struct AnnotatedTag {
  std::string name;  // without "refs/tags/"
  std::string sha;   // the tag object
  std::string target_sha;
  // The raw tag object in standard Base64; unset when it could not be read or was too large.
  std::optional<std::string> tagger_message_b64;

  bool operator==(const AnnotatedTag&) const = default;
};

// Values of core.autocrlf, core.eol and core.filemode as git reports them.
struct GitConfigFacts {
  std::optional<std::string> autocrlf;
  std::optional<std::string> eol;
  std::optional<std::string> filemode;

  bool operator==(const GitConfigFacts&) const = default;
};

// Declaration order is the key order of the file.
struct RepoMeta {
  std::uint32_t v = 1;
  std::string name;
  std::string dir_name;
  std::optional<std::string> remote_url;
  std::optional<std::string> remote_name;
  std::optional<std::string> branch;
  std::optional<std::string> head;
  std::optional<std::string> upstream;
  bool unpushed = false;
  std::optional<std::string> bundle;
  std::optional<std::string> bundle_kind;
  std::vector<std::string> staged;
  std::vector<std::string> deleted;
  bool worktree = false;
  bool submodules = false;
  bool lfs = false;
  std::uint32_t stash_count = 0;
  std::vector<std::string> notes;
  std::vector<BranchRef> branches;
  std::vector<std::string> submodule_paths;
  bool is_shallow = false;
  std::optional<std::string> bundle_base_remote;
  std::vector<BranchRef> tags;
  std::optional<std::string> head_tree;
  GitConfigFacts config;
  std::optional<std::string> staged_diff;
  std::optional<std::string> unstaged_diff;
  std::vector<std::string> intent_to_add;
  bool files_secret_hint = false;
  std::optional<std::string> operation_in_progress;
  std::vector<AnnotatedTag> annotated_tags;
  bool partial_clone = false;

  bool operator==(const RepoMeta&) const = default;
};

// The complete bytes of repo.json; fails with Json, the JSON writer's text (a text that is not UTF-8).
std::expected<std::string, git::RepoError> serialize_repo_meta(const RepoMeta& meta);

// Reads the whole bytes of a repo.json; the error's message() ends with its position. Values are
// not checked beyond their JSON types.
json::Result<RepoMeta> parse_repo_meta_json(std::string_view bytes);

}  // namespace carrivo::repo
