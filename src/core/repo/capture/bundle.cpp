/*
 * Asks git about the repository, writes a bundle of its commits and two diffs into the capture
 * folder, and fills work.meta with the records a rebuild reads. capture_bundle_and_records runs
 * the steps, which share one CaptureWork with its git context, folder, meta and notes. The order
 * matters: the usable remote and the clone shape decide which bundle is written, and the bundle
 * that survives verification decides whether annotated tags are recorded. The remote, bundle and
 * diff steps can end the capture; the later ones carry on with whatever git answered.
 */
#include "core/repo/capture/bundle.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/git/output_text.hpp"
#include "core/git/url.hpp"
#include "core/text/utf8.hpp"

namespace carrivo::repo {

namespace {

using git::RepoError;

// An optional '+', then digits only, within 64 bits.
std::optional<std::uint64_t> read_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  // A lone "+" is empty by now. "++5" and "-5" fail below, as from_chars takes no sign for an
  // unsigned type.
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end test refuses trailing text ("12 KiB" stops at the space), and ec refuses
  // 18446744073709551616, one past the largest value.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Returns copies, not views: the caller passes a temporary that is gone once the call's statement
// ends.
std::vector<std::string> remote_lines(const std::string& out) {
  std::vector<std::string> lines;
  for (std::string_view line : git::split_lines(out)) {
    line = text::trim_unicode_space(line);
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

// git may print a path relative to the repository, such as ".git/objects/pack". Used as it is, it
// would be looked up from this process's own working directory.
fs::Path git_path(const CaptureWork& work, const std::string& printed) {
  fs::Path p = fs::path_from_utf8(printed);
  return p.is_absolute() ? p : work.candidate.path / p;
}

// One of three signs is enough: the extension setting, a remote marked as promisor, or a
// ".promisor" file among the packs. A git call that fails counts as that sign being absent, and
// the next one is tried.
bool is_partial_clone(CaptureWork& work) {
  if (auto v = git::git_capture_text(work.ctx, {"config", "--get", "extensions.partialclone"}); v && !v->empty()) {
    return true;
  }
  if (auto v = git::git_capture_text(work.ctx, {"config", "--get-regexp", "^remote\\..*\\.promisor$"})) {
    for (std::string_view line : git::split_lines(*v)) {
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
      // Each line is the key, a space and the value: "remote.origin.promisor true" matches, the
      // same key with "false" does not.
      if (line.size() >= 5 && line.ends_with(" true")) return true;
    }
  }
  if (auto v = git::git_capture_text(work.ctx, {"rev-parse", "--git-path", "objects/pack"})) {
    if (auto entries = fs::list_dir(git_path(work, *v))) {
      for (const auto& e : *entries) {
        if (text::to_valid_utf8(e.name).ends_with(".promisor")) return true;
      }
    }
  }
  return false;
}

// The result is ignored because the file may not exist: callers come here after git failed to
// write the bundle or after it did not verify.
void delete_best_effort(const fs::Path& p) { (void)fs::remove_file(p); }

}  // namespace

// The key must include its colon: "size:" then skips "size-pack: 900" and finds "size: 120",
// giving 120. A matching line without a readable number is passed over, and a later one can still
// answer.
std::uint64_t parse_kib_field(std::string_view output, std::string_view key) {
  for (std::string_view line : git::split_lines(output)) {
    if (!line.starts_with(key)) continue;
    if (auto v = read_u64(text::trim_unicode_space(line.substr(key.size())))) return *v;
  }
  return 0;
}

std::uint64_t full_bundle_limit_kib(const std::optional<std::string>& value) {
  if (!value || !text::is_valid_utf8(*value)) return kDefaultFullBundleKib;
  auto bytes = read_u64(text::trim_unicode_space(*value));
  // The division rounds down: "1048576" gives 1024 and "1023" gives 0. With a limit of 0, a
  // repository that has a usable remote gets no full bundle.
  return bytes ? *bytes / 1024 : kDefaultFullBundleKib;
}

void push_head_rev(std::vector<std::string>& revisions) { revisions.push_back("HEAD"); }

namespace {

// The remote the rebuild leans on: "origin" when there is one, else the first; usable only with
// remote-tracking branches to measure unpushed commits against.
std::expected<std::optional<std::string>, RepoError> record_remote(CaptureWork& work) {
  const RepoCandidate& cand = work.candidate;
  // base_remote is the name written to the meta, with or without tracking branches. usable_remote
  // is what the bundle steps get, and it stays empty until a tracking branch is found.
  std::optional<std::string> base_remote, usable_remote;
  if (!cand.remote_url) return usable_remote;
  auto out = git::git_capture_text(work.ctx, {"remote"});
  const std::vector<std::string> remotes = remote_lines(out.value_or(""));
  if (std::find(remotes.begin(), remotes.end(), "origin") != remotes.end()) {
    base_remote = "origin";
  } else if (!remotes.empty()) {
    base_remote = remotes.front();
  }
  if (base_remote) {
    auto tracking = git::git_capture_text(
        work.ctx, {"for-each-ref", "--count=1", "--format=%(refname)", fmt::format("refs/remotes/{}/", *base_remote)});
    // Reading this failure as "no tracking branches" could turn an unpushed bundle into one of the
    // whole history, so it ends the capture.
    if (!tracking) return std::unexpected(std::move(tracking).error());
    if (!tracking->empty()) usable_remote = base_remote;
  }
  work.meta.remote_name = base_remote;
  // The meta is written to repo.json inside the backup, so the URL passes through
  // strip_url_credentials before it is stored.
  work.meta.remote_url = git::strip_url_credentials(*cand.remote_url);
  return usable_remote;
}

// Both flags can be set at once; write_bundle tests partial first, so such a clone is handled as a
// partial one.
struct CloneShape {
  bool shallow = false;
  bool partial = false;
};

CloneShape record_clone_shape(CaptureWork& work) {
  CloneShape shape;
  shape.shallow = git::git_capture_text(work.ctx, {"rev-parse", "--is-shallow-repository"}).value_or("") == "true";
  if (shape.shallow) work.notes.push_back("shallow repository: the history is cut here");
  shape.partial = is_partial_clone(work);
  if (shape.partial) work.notes.push_back("partial clone: objects are not captured, restore must clone from the remote");
  work.meta.is_shallow = shape.shallow;
  work.meta.partial_clone = shape.partial;
  return shape;
}

// On an orphan branch HEAD has no commit, but the other branches may hold commits no remote has.
bool has_history(CaptureWork& work) {
  if (work.candidate.head.has_value()) return true;
  auto refs = git::git_capture_text(work.ctx, {"for-each-ref", "--count=1", "--format=%(refname)", "refs/heads",
                                               "refs/tags"});
  return refs && !refs->empty();
}

// An empty kind means that no bundle is kept; otherwise it is "full", "unpushed" or
// "incremental-shallow". base names the remote whose commits were left out, and is set for
// "unpushed" alone.
struct Bundle {
  std::optional<std::string> kind;
  std::optional<std::string> base;
};

// The commits the remote's tracking branches do not have, as rev-list or bundle arguments.
std::vector<std::string> unpushed_args(std::vector<std::string> head, const std::vector<std::string>& revisions,
                                       const std::string& remote) {
  // With {"rev-list", "-n", "1"}, the branches and tags and "origin" this gives: rev-list -n 1
  // --branches --tags --not --remotes=origin. --not turns what follows it into exclusions, so the
  // wanted revisions must come before it.
  head.insert(head.end(), revisions.begin(), revisions.end());
  head.push_back("--not");
  head.push_back(fmt::format("--remotes={}", remote));
  return head;
}

// A partial clone lacks objects: only the commits no remote has can be bundled, and a git failure
// to do so is a note, not the end of the capture.
std::expected<Bundle, RepoError> write_partial_bundle(CaptureWork& work, const fs::Path& bundle,
                                                      const std::vector<std::string>& revisions,
                                                      const std::optional<std::string>& usable_remote) {
  Bundle out;
  // With no tracking branches there is nothing to exclude: the bundle would need the whole
  // history, including objects this clone does not have.
  if (!usable_remote) {
    work.notes.push_back("partial clone without remote-tracking branches: no bundle was made");
    return out;
  }
  // One commit is enough to know that there is something to bundle. The question comes first
  // because git refuses to create an empty bundle.
  auto ahead = git::git_capture_text(work.ctx, unpushed_args({"rev-list", "-n", "1"}, revisions, *usable_remote));
  if (!ahead || ahead->empty()) return out;
  auto made = git::bundle_create(work.ctx, bundle, unpushed_args({}, revisions, *usable_remote));
  // Only an error of kind Git becomes a note. Other kinds go to the caller and end the capture.
  if (!made && made.error().kind() == RepoError::Kind::Git) {
    delete_best_effort(bundle);
    work.notes.push_back(fmt::format("partial clone: git could not bundle the local commits ({}); they are NOT captured",
                                     made.error().text()));
  } else if (!made) {
    return std::unexpected(std::move(made).error());
  } else {
    out.kind = "unpushed";
    out.base = usable_remote;
  }
  return out;
}

// Bundles what the clone has, without excluding a remote, so base stays empty. The kind is not
// "full" because the history is cut, and keep_verified_bundle therefore does not ask for a
// standalone bundle.
std::expected<Bundle, RepoError> write_shallow_bundle(CaptureWork& work, const fs::Path& bundle) {
  Bundle out;
  work.notes.push_back("shallow clone: restore must re-clone from the remote");
  auto made = git::bundle_create(work.ctx, bundle, {"--all"});
  if (!made && made.error().kind() == RepoError::Kind::Git) {
    // A file git left half written must not be packed while repo.json names no bundle.
    delete_best_effort(bundle);
    work.notes.push_back(fmt::format("git cannot bundle this shallow repository ({}): unpushed commits are NOT captured",
                                     made.error().text()));
  } else if (!made) {
    return std::unexpected(std::move(made).error());
  } else {
    out.kind = "incremental-shallow";
  }
  return out;
}

// Unlike in write_partial_bundle, a failure of either git call ends the capture. An empty rev-list
// answer is a success without a bundle: the remote's tracking branches already hold these commits.
std::expected<Bundle, RepoError> write_unpushed_bundle(CaptureWork& work, const fs::Path& bundle,
                                                       const std::vector<std::string>& revisions,
                                                       const std::string& remote) {
  Bundle out;
  auto ahead = git::git_capture_text(work.ctx, unpushed_args({"rev-list", "-n", "1"}, revisions, remote));
  if (!ahead) return std::unexpected(std::move(ahead).error());
  if (ahead->empty()) return out;
  if (auto made = git::bundle_create(work.ctx, bundle, unpushed_args({}, revisions, remote)); !made) {
    return std::unexpected(std::move(made).error());
  }
  out.kind = "unpushed";
  out.base = remote;
  work.notes.push_back("incremental bundle: restoring needs the remote to still have the base commits");
  return out;
}

// The whole history while it is small (or there is no remote to lean on), else the commits no remote
// has; never over the ceiling.
std::expected<Bundle, RepoError> write_bundle(CaptureWork& work, const fs::Path& bundle, CloneShape shape,
                                              const std::optional<std::string>& usable_remote) {
  const RepoCandidate& cand = work.candidate;
  // git reports loose and packed objects apart, both in KiB: "size: 120" and "size-pack: 900" add
  // up to 1020. If the call fails, both read as 0.
  const std::string counts = git::git_capture_text(work.ctx, {"count-objects", "-v"}).value_or("");
  const std::uint64_t object_kib = parse_kib_field(counts, "size:") + parse_kib_field(counts, "size-pack:");
  const std::uint64_t limit_kib = work.full_bundle_limit_kib;
  std::vector<std::string> revisions = {"--branches", "--tags"};
  // The commits of a detached HEAD may be on no branch or tag, so HEAD is named as well. On an
  // orphan branch HEAD has no commit and git would reject it.
  if (!cand.branch && cand.head) push_head_rev(revisions);
  // Partial clones leave before the size tests, so neither the ceiling nor the limit applies to
  // them. A shallow clone is held to the ceiling but not to the limit.
  if (shape.partial) return write_partial_bundle(work, bundle, revisions, usable_remote);
  if (object_kib > kBundleCeilingKib) {
    work.notes.push_back("the repository is larger than 8 GiB: no bundle was made, unpushed commits are NOT captured");
    return Bundle{};
  }
  if (shape.shallow) return write_shallow_bundle(work, bundle);
  // With a limit of 1000 KiB and a usable remote, 999 KiB gives a full bundle and 1000 KiB goes on
  // to the unpushed one. Without a usable remote both give a full bundle.
  if (object_kib < limit_kib || !usable_remote) {
    if (auto made = git::bundle_create(work.ctx, bundle, {"--all"}); !made) {
      return std::unexpected(std::move(made).error());
    }
    // In this branch the size can be above the limit only when there is no usable remote, which is
    // what the note says.
    if (object_kib > limit_kib) {
      work.notes.push_back("large repository without remote-tracking branches: the whole history is bundled");
    }
    return Bundle{"full", std::nullopt};
  }
  return write_unpushed_bundle(work, bundle, revisions, *usable_remote);
}

// A bundle that git wrote but that does not verify is dropped with a note.
std::expected<void, RepoError> keep_verified_bundle(CaptureWork& work, const fs::Path& bundle, Bundle& made) {
  if (!made.kind) return {};
  // git reported success, so a missing file is an error that ends the capture, not a bundle to
  // drop.
  if (!fs::symlink_status(bundle)) return std::unexpected(RepoError::git("git did not write the bundle"));
  bool keep = false;
  // A full bundle must restore with nothing else at hand, so one that needs other commits is
  // refused, as is one whose check fails. The other kinds may need base commits; for them it is
  // enough that they verify in this repository.
  if (*made.kind == "full") {
    auto standalone = git::bundle_is_standalone(work.ctx, bundle);
    keep = standalone && *standalone;
  } else {
    keep = git::bundle_verify(work.ctx, bundle).has_value();
  }
  if (keep) return {};
  work.notes.push_back(fmt::format("the {} bundle did not verify{}: it was dropped", *made.kind,
                                   *made.kind == "full" ? " as standalone" : ""));
  delete_best_effort(bundle);
  // The caller holds this same object: once it is empty, the meta names no bundle and the later
  // steps act as if none had been made.
  made = Bundle{};
  return {};
}

std::expected<Bundle, RepoError> record_bundle(CaptureWork& work, CloneShape shape,
                                               const std::optional<std::string>& usable_remote) {
  const fs::Path bundle = work.folder / git::unpushed_bundle_name();
  Bundle made;
  // Without commits or refs nothing is written, and the fields below record that there is no
  // bundle.
  if (has_history(work)) {
    auto written = write_bundle(work, bundle, shape, usable_remote);
    if (!written) return std::unexpected(std::move(written).error());
    made = std::move(*written);
    if (auto kept = keep_verified_bundle(work, bundle, made); !kept) return std::unexpected(std::move(kept).error());
  }
  RepoMeta& meta = work.meta;
  // True for a full bundle too: it tells that a bundle was kept, not that commits are ahead of the
  // remote.
  meta.unpushed = made.kind.has_value();
  meta.bundle = made.kind ? std::optional<std::string>(git::unpushed_bundle_name()) : std::nullopt;
  meta.bundle_kind = made.kind;
  meta.bundle_base_remote = made.base;
  return made;
}

std::expected<void, RepoError> record_diffs(CaptureWork& work) {
  // These options hold the format steady whatever the user's git settings say: colours, an
  // external diff tool or other prefixes could give a patch that git cannot apply. --binary with
  // --full-index keeps binary changes applicable.
  const std::vector<std::string> diff_options = {"--binary",          "--no-textconv", "--no-ext-diff",
                                                 "--full-index",      "--no-color",    "--ignore-submodules=all",
                                                 "-U3",               "--src-prefix=a/", "--dst-prefix=b/",
                                                 "--no-relative"};
  // --cached compares HEAD with the index, and the plain diff below compares the index with the
  // working tree. The second starts where the first ends, so a rebuild has to apply them in this
  // order.
  std::vector<std::string> staged_args = {"diff", "--cached"};
  staged_args.insert(staged_args.end(), diff_options.begin(), diff_options.end());
  auto staged = git::write_diff(work.ctx, work.folder, work.notes, "staged.diff", staged_args);
  if (!staged) return std::unexpected(std::move(staged).error());
  std::vector<std::string> unstaged_args = {"diff"};
  unstaged_args.insert(unstaged_args.end(), diff_options.begin(), diff_options.end());
  auto unstaged = git::write_diff(work.ctx, work.folder, work.notes, "unstaged.diff", unstaged_args);
  if (!unstaged) return std::unexpected(std::move(unstaged).error());
  work.meta.staged_diff = *staged;
  work.meta.unstaged_diff = *unstaged;
  return {};
}

// A full bundle carries the tag objects; without one, the annotated tags' objects are kept here.
void record_annotated_tags(CaptureWork& work) {
  // The last field, %(*objectname), is the object that an annotated tag points to; it is empty for
  // a lightweight tag.
  auto listing = git::git_capture_text(
      work.ctx, {"for-each-ref", "--format=%(refname)%09%(objecttype)%09%(objectname)%09%(*objectname)", "refs/tags"});
  if (!listing) return;
  std::size_t looked = 0;
  for (std::string_view line : git::split_lines(*listing)) {
    // Lightweight tags count towards the 1000 as well, as the count is of lines read, not of tags
    // kept.
    if (++looked > 1000) break;
    std::vector<std::string_view> f;
    // Splits at tabs and keeps empty fields: "a", tab, tab, "b" gives three fields, the middle one
    // empty. The field positions used below depend on that.
    for (std::size_t start = 0;;) {
      const std::size_t tab = line.find('\t', start);
      f.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    if (f.size() != 4 || f[1] != "tag" || !f[0].starts_with("refs/tags/")) continue;
    // 10 is the length of "refs/tags/", so "refs/tags/v1.0" is stored as "v1.0".
    AnnotatedTag tag{std::string(f[0].substr(10)), std::string(f[2]), std::string(f[3]), std::nullopt};
    // A tag object that cannot be read or is over 65536 bytes leaves the message empty; the tag
    // itself is still recorded.
    if (auto object = git::git_capture_bytes(work.ctx, {"cat-file", "tag", std::string(f[2])});
        object && object->size() <= 65536) {
      tag.tagger_message_b64 = git::tag_object_base64(*object);
    }
    work.meta.annotated_tags.push_back(std::move(tag));
  }
}

void record_stash_and_refs(CaptureWork& work, const Bundle& bundle) {
  RepoMeta& meta = work.meta;
  const std::size_t stashes = git::count_lines(git::git_capture_text(work.ctx, {"stash", "list"}).value_or(""));
  if (stashes > 0) work.notes.push_back(fmt::format("{} stash entries are not captured", stashes));
  meta.stash_count = static_cast<std::uint32_t>(std::min<std::size_t>(stashes, UINT32_MAX));
  meta.branches = git::list_refs(work.ctx, "refs/heads");
  meta.tags = git::list_refs(work.ctx, "refs/tags");
  // An empty kind also differs from "full", so the tags are recorded when no bundle was made or it
  // was dropped.
  if (bundle.kind != "full") record_annotated_tags(work);
}

void record_head_and_config(CaptureWork& work) {
  RepoMeta& meta = work.meta;
  if (work.candidate.head) {
    if (auto tree = git::git_capture_text(work.ctx, {"rev-parse", "HEAD^{tree}"}); tree && !tree->empty()) {
      meta.head_tree = *tree;
    }
  }
  // These settings affect line endings and the executable bit; under other values, git could show
  // restored files as changed.
  meta.config.autocrlf = git::git_config_value(work.ctx, "core.autocrlf");
  meta.config.eol = git::git_config_value(work.ctx, "core.eol");
  meta.config.filemode = git::git_config_value(work.ctx, "core.filemode");
}

void record_submodules_and_lfs(CaptureWork& work) {
  const RepoCandidate& cand = work.candidate;
  if (cand.has_submodules) {
    // With -z git ends entries with NUL and does not quote paths, so unusual file names arrive as
    // they are. An entry is mode, object and stage separated by spaces, then a tab and the path.
    const git::NulList stage = git::split_nul_list(git::git_capture_bytes(work.ctx, {"ls-files", "--stage", "-z"}).value_or(""));
    for (const auto& entry : stage.texts) {
      const std::size_t tab = entry.find('\t');
      if (tab == std::string::npos) continue;
      const std::string_view head = std::string_view(entry).substr(0, tab);
      const std::string path = entry.substr(tab + 1);
      // 160000 is the mode git gives a submodule's entry in the index. Paths that is_safe_git_path
      // refuses are left out of the record.
      if (head.size() >= 7 && head.starts_with("160000 ") && git::is_safe_git_path(path)) {
        work.meta.submodule_paths.push_back(path);
      }
    }
    // The count is at least 1: the candidate is known to have submodules even when no path was
    // recorded.
    work.notes.push_back(fmt::format("{} submodules: their contents are not captured",
                                     std::max<std::size_t>(work.meta.submodule_paths.size(), 1)));
  }
  if (cand.uses_lfs) work.notes.push_back("uses Git LFS: large files are not captured as LFS objects");
}

void record_operation_in_progress(CaptureWork& work) {
  // The first marker found wins, so the order matters: with both rebase-merge and CHERRY_PICK_HEAD
  // present, the answer is "rebase".
  static constexpr std::pair<const char*, const char*> kMarkers[] = {
      {"MERGE_HEAD", "merge"},        {"rebase-merge", "rebase"}, {"rebase-apply", "rebase"},
      {"CHERRY_PICK_HEAD", "cherry-pick"}, {"REVERT_HEAD", "revert"}, {"BISECT_LOG", "bisect"},
  };
  for (auto [marker, label] : kMarkers) {
    // git is asked for the place because a linked worktree keeps such markers in its own git
    // folder.
    auto printed = git::git_capture_text(work.ctx, {"rev-parse", "--git-path", marker});
    if (!printed) continue;
    if (fs::status(git_path(work, *printed))) {
      work.meta.operation_in_progress = label;
      work.notes.push_back(fmt::format("a git operation is in progress ({}); it is not restored", label));
      break;
    }
  }
}

}  // namespace

// On failure, work.meta, the notes and the folder may be partly filled; capture_repository then
// removes the folder.
std::expected<void, RepoError> capture_bundle_and_records(CaptureWork& work) {
  auto usable_remote = record_remote(work);
  if (!usable_remote) return std::unexpected(std::move(usable_remote).error());
  const CloneShape shape = record_clone_shape(work);
  auto bundle = record_bundle(work, shape, *usable_remote);
  if (!bundle) return std::unexpected(std::move(bundle).error());
  if (auto diffs = record_diffs(work); !diffs) return diffs;
  record_stash_and_refs(work, *bundle);
  record_head_and_config(work);
  record_submodules_and_lfs(work);
  record_operation_in_progress(work);
  return {};
}

}  // namespace carrivo::repo
