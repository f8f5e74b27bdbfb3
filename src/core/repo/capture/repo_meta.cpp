/*
 * Converts a RepoMeta to the JSON text of repo.json and back. Writing fills an insertion-ordered
 * JSON object key by key and dumps it once at the end. Reading goes through one field table per
 * record type, whose entries pair a key with a required flag and a function that stores the value
 * into the record. The position in a table counts as well, because a record may also come as a
 * plain array of values. A new field therefore needs a member, a line in the writer and a table
 * entry, all at the same place in the order.
 */
#include "core/repo/capture/repo_meta.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"

namespace carrivo::repo {

namespace {

using nlohmann::ordered_json;

// An unset value becomes null and its key stays in the file, so the layout doesn't depend on what
// was found.
ordered_json opt(const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); }

// Starts from an explicit array because a default-constructed JSON value is null: an empty list
// has to come out as [], and the reader refuses null for a list.
ordered_json strings(const std::vector<std::string>& list) {
  ordered_json a = ordered_json::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

// Shared by branches and tags; name goes before sha, the order read_branch_ref() expects in the
// array form.
ordered_json refs(const std::vector<BranchRef>& list) {
  ordered_json a = ordered_json::array();
  for (const auto& r : list) {
    ordered_json o = ordered_json::object();
    o["name"] = r.name;
    o["sha"] = r.sha;
    a.push_back(std::move(o));
  }
  return a;
}

}  // namespace

// The order of the assignments is the order of the keys in the output, since ordered_json keeps
// insertion order. Moving a line changes the bytes and breaks the match with the positions in
// read_repo_meta().
std::expected<std::string, git::RepoError> serialize_repo_meta(const RepoMeta& m) {
  ordered_json j = ordered_json::object();
  j["v"] = m.v;
  j["name"] = m.name;
  j["dir_name"] = m.dir_name;
  j["remote_url"] = opt(m.remote_url);
  j["remote_name"] = opt(m.remote_name);
  j["branch"] = opt(m.branch);
  j["head"] = opt(m.head);
  j["upstream"] = opt(m.upstream);
  j["unpushed"] = m.unpushed;
  j["bundle"] = opt(m.bundle);
  j["bundle_kind"] = opt(m.bundle_kind);
  j["staged"] = strings(m.staged);
  j["deleted"] = strings(m.deleted);
  j["worktree"] = m.worktree;
  j["submodules"] = m.submodules;
  j["lfs"] = m.lfs;
  j["stash_count"] = m.stash_count;
  j["notes"] = strings(m.notes);
  j["branches"] = refs(m.branches);
  j["submodule_paths"] = strings(m.submodule_paths);
  j["is_shallow"] = m.is_shallow;
  j["bundle_base_remote"] = opt(m.bundle_base_remote);
  j["tags"] = refs(m.tags);
  j["head_tree"] = opt(m.head_tree);
  // Written as an object even when all three values are unset, because the reader accepts a
  // missing "config" but not a null one.
  ordered_json config = ordered_json::object();
  config["autocrlf"] = opt(m.config.autocrlf);
  config["eol"] = opt(m.config.eol);
  config["filemode"] = opt(m.config.filemode);
  j["config"] = std::move(config);
  j["staged_diff"] = opt(m.staged_diff);
  j["unstaged_diff"] = opt(m.unstaged_diff);
  j["intent_to_add"] = strings(m.intent_to_add);
  j["files_secret_hint"] = m.files_secret_hint;
  j["operation_in_progress"] = opt(m.operation_in_progress);
  ordered_json tags = ordered_json::array();
  for (const auto& t : m.annotated_tags) {
    ordered_json o = ordered_json::object();
    o["name"] = t.name;
    o["sha"] = t.sha;
    o["target_sha"] = t.target_sha;
    o["tagger_message_b64"] = opt(t.tagger_message_b64);
    tags.push_back(std::move(o));
  }
  j["annotated_tags"] = std::move(tags);
  j["partial_clone"] = m.partial_clone;
  // Assigning a string only copies its bytes; the UTF-8 check happens in dump(), which throws on
  // an invalid sequence. Catching it here turns that into a Json error for the caller. The text is
  // indented by two spaces and has no line end after the last brace.
  try {
    return j.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(git::RepoError::json(e.what()));
  }
}

namespace {

using json::Field;
using json::Reader;
using json::Result;
using json::store;

Result<std::string> read_text(Reader& r) { return r.read_string(); }

// The counterpart of opt(): null reads as unset, a string as its value.
Result<void> opt_text(Reader& r, std::optional<std::string>& into) { return json::read_optional(r, into, read_text); }

// Both keys are required. In the array form exactly two values must be there: a third one ends in
// "trailing characters".
Result<BranchRef> read_branch_ref(Reader& r) {
  static constexpr std::array<Field<BranchRef>, 2> kFields{{
      {"name", true, [](Reader& in, BranchRef& b) { return store(in.read_string(), b.name); }},
      {"sha", true, [](Reader& in, BranchRef& b) { return store(in.read_string(), b.sha); }},
  }};
  return json::read_record(r, "BranchRef", kFields, json::Duplicates::Refuse, json::ArrayLength::All);
}

// The message may be left out of an object, but ArrayLength::All still wants its place in an
// array: ["t", "s", "u"] is refused with length 3, while ["t2", "s", "u", null] is read.
Result<AnnotatedTag> read_annotated_tag(Reader& r) {
  static constexpr std::array<Field<AnnotatedTag>, 4> kFields{{
      {"name", true, [](Reader& in, AnnotatedTag& t) { return store(in.read_string(), t.name); }},
      {"sha", true, [](Reader& in, AnnotatedTag& t) { return store(in.read_string(), t.sha); }},
      {"target_sha", true, [](Reader& in, AnnotatedTag& t) { return store(in.read_string(), t.target_sha); }},
      {"tagger_message_b64", false, [](Reader& in, AnnotatedTag& t) { return opt_text(in, t.tagger_message_b64); }},
  }};
  return json::read_record(r, "AnnotatedTag", kFields, json::Duplicates::Refuse, json::ArrayLength::All);
}

// No key is required, so {} gives three unset values. An array must have all three places: ["a"]
// is refused with length 1.
Result<GitConfigFacts> read_config(Reader& r) {
  static constexpr std::array<Field<GitConfigFacts>, 3> kFields{{
      {"autocrlf", false, [](Reader& in, GitConfigFacts& c) { return opt_text(in, c.autocrlf); }},
      {"eol", false, [](Reader& in, GitConfigFacts& c) { return opt_text(in, c.eol); }},
      {"filemode", false, [](Reader& in, GitConfigFacts& c) { return opt_text(in, c.filemode); }},
  }};
  return json::read_record(r, "GitConfigFacts", kFields, json::Duplicates::Refuse, json::ArrayLength::All);
}

// The true flag makes a missing key an error; with false the member keeps its default from
// RepoMeta. Everything after "notes" is optional, so a record that ends there can still be read. A
// new field belongs at the end with false, or older records and the array form stop reading
// correctly.
Result<RepoMeta> read_repo_meta(Reader& r) {
  using M = RepoMeta;
  // The count has to follow the number of entries. It also shows up in the message for an array
  // that is too short: "expected struct RepoMeta with 32 elements".
  static constexpr std::array<Field<M>, 32> kFields{{
      {"v", true, [](Reader& in, M& m) { return store(in.read_u32(), m.v); }},
      {"name", true, [](Reader& in, M& m) { return store(in.read_string(), m.name); }},
      {"dir_name", true, [](Reader& in, M& m) { return store(in.read_string(), m.dir_name); }},
      {"remote_url", false, [](Reader& in, M& m) { return opt_text(in, m.remote_url); }},
      {"remote_name", false, [](Reader& in, M& m) { return opt_text(in, m.remote_name); }},
      {"branch", false, [](Reader& in, M& m) { return opt_text(in, m.branch); }},
      {"head", false, [](Reader& in, M& m) { return opt_text(in, m.head); }},
      {"upstream", false, [](Reader& in, M& m) { return opt_text(in, m.upstream); }},
      {"unpushed", true, [](Reader& in, M& m) { return store(in.read_bool(), m.unpushed); }},
      {"bundle", false, [](Reader& in, M& m) { return opt_text(in, m.bundle); }},
      {"bundle_kind", false, [](Reader& in, M& m) { return opt_text(in, m.bundle_kind); }},
      {"staged", true, [](Reader& in, M& m) { return store(json::read_string_list(in), m.staged); }},
      {"deleted", true, [](Reader& in, M& m) { return store(json::read_string_list(in), m.deleted); }},
      {"worktree", true, [](Reader& in, M& m) { return store(in.read_bool(), m.worktree); }},
      {"submodules", true, [](Reader& in, M& m) { return store(in.read_bool(), m.submodules); }},
      {"lfs", true, [](Reader& in, M& m) { return store(in.read_bool(), m.lfs); }},
      {"stash_count", true, [](Reader& in, M& m) { return store(in.read_u32(), m.stash_count); }},
      {"notes", true, [](Reader& in, M& m) { return store(json::read_string_list(in), m.notes); }},
      {"branches", false, [](Reader& in, M& m) { return store(json::read_list(in, read_branch_ref), m.branches); }},
      {"submodule_paths", false,
       [](Reader& in, M& m) { return store(json::read_string_list(in), m.submodule_paths); }},
      {"is_shallow", false, [](Reader& in, M& m) { return store(in.read_bool(), m.is_shallow); }},
      {"bundle_base_remote", false, [](Reader& in, M& m) { return opt_text(in, m.bundle_base_remote); }},
      {"tags", false, [](Reader& in, M& m) { return store(json::read_list(in, read_branch_ref), m.tags); }},
      {"head_tree", false, [](Reader& in, M& m) { return opt_text(in, m.head_tree); }},
      {"config", false, [](Reader& in, M& m) { return store(read_config(in), m.config); }},
      {"staged_diff", false, [](Reader& in, M& m) { return opt_text(in, m.staged_diff); }},
      {"unstaged_diff", false, [](Reader& in, M& m) { return opt_text(in, m.unstaged_diff); }},
      {"intent_to_add", false, [](Reader& in, M& m) { return store(json::read_string_list(in), m.intent_to_add); }},
      {"files_secret_hint", false, [](Reader& in, M& m) { return store(in.read_bool(), m.files_secret_hint); }},
      {"operation_in_progress", false, [](Reader& in, M& m) { return opt_text(in, m.operation_in_progress); }},
      {"annotated_tags", false,
       [](Reader& in, M& m) { return store(json::read_list(in, read_annotated_tag), m.annotated_tags); }},
      {"partial_clone", false, [](Reader& in, M& m) { return store(in.read_bool(), m.partial_clone); }},
  }};
  // Unlike the nested records, this one doesn't ask for ArrayLength::All: an array may stop after
  // its 18th value, "notes", the last required field. With 17 values it is refused.
  return json::read_record(r, "RepoMeta", kFields);
}

}  // namespace

// The whole input has to be one record: text after it is refused as "trailing characters", and
// empty input as an early end.
json::Result<RepoMeta> parse_repo_meta_json(std::string_view bytes) { return json::parse(bytes, read_repo_meta); }

}  // namespace carrivo::repo
