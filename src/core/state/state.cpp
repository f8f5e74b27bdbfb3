#include "core/state/state.hpp"

#include <fmt/format.h>

#include "core/state/config_dir.hpp"
#include "core/state/resume.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace carrivo::state {

namespace fs = platform::fs;

std::filesystem::path state_path() { return config_dir() / "state.json"; }

std::expected<std::string, StateError> serialize_state(const State& state) {
  auto fail = [](const std::string& why) {
    return std::unexpected(StateError::other(fmt::format("cannot serialize state: {}", why)));
  };
  try {
    nlohmann::ordered_json j;
    j["folders"] = state.folders;
    j["last_backup"] = state.last_backup ? nlohmann::ordered_json(*state.last_backup) : nullptr;
    j["last_restore"] = state.last_restore ? nlohmann::ordered_json(*state.last_restore) : nullptr;
    nlohmann::ordered_json resume = nlohmann::ordered_json::array();
    for (const ResumeRecord& r : state.resume) {
      auto rj = resume_record_to_json(r);
      if (!rj) return fail(rj.error().message());
      resume.push_back(std::move(*rj));
    }
    j["resume"] = std::move(resume);
    j["excluded"] = state.excluded;
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

namespace {

// The folder holds lookup ids and upload sessions: when this program makes it, it is the user's alone.
platform::IoStatus make_config_dir(const std::filesystem::path& dir) {
  if (auto info = fs::status(dir); info && info->type == fs::EntryType::Folder) return {};
  if (dir.has_parent_path()) {
    if (auto r = fs::create_dirs(dir.parent_path()); !r) return r;
  }
  auto made = fs::create_dir(dir, fs::Access::OwnerOnly);
  if (!made && made.error().kind == platform::IoKind::AlreadyExists) return {};
  return made;
}

// A new temporary file that is the user's alone. Created exclusively, so that neither a leftover of
// a crash nor a link planted under its name is written through: such an entry (a link itself, never
// what it names) is removed and the creation tried once more.
platform::IoResult<fs::File> create_temp(const std::filesystem::path& tmp) {
  auto file = fs::File::open(tmp, fs::OpenMode::CreateNew, fs::Access::OwnerOnly);
  if (file || file.error().kind != platform::IoKind::AlreadyExists) return file;
  if (auto r = fs::remove_file(tmp); !r) return std::unexpected(r.error());
  return fs::File::open(tmp, fs::OpenMode::CreateNew, fs::Access::OwnerOnly);
}

}  // namespace

std::expected<void, StateError> save_state(const State& state) {
  const std::filesystem::path dir = config_dir();
  if (auto r = make_config_dir(dir); !r) return std::unexpected(StateError::io(r.error()));
  auto text = serialize_state(state);
  if (!text) return std::unexpected(text.error());
  const std::filesystem::path tmp = dir / fmt::format("{}.{}.tmp", "state.json", platform::current_pid());
  const std::filesystem::path target = dir / "state.json";
  // The temporary file reaches the disk before the rename: otherwise a power loss can leave an empty
  // state.json in place of the records of interrupted uploads.
  auto written = [&]() -> platform::IoStatus {
    auto file = create_temp(tmp);
    if (!file) return std::unexpected(file.error());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text->data());
    if (auto r = file->write_all({bytes, text->size()}); !r) return r;
    if (auto r = file->sync(); !r) return r;
    return file->close();
  }();
  if (!written) {
    (void)fs::remove_file(tmp);
    return std::unexpected(StateError::io(written.error()));
  }
  if (auto r = fs::rename_replace(tmp, target); !r) {
    (void)fs::remove_file(tmp);
    return std::unexpected(StateError::io(r.error()));
  }
  return {};
}

std::expected<State, json::Error> parse_state(std::string_view text) {
  using json::Reader;
  using json::store;
  static constexpr std::array<json::Field<State>, 5> kFields{{
      {"folders", false, [](Reader& in, State& s) { return store(json::read_string_list(in), s.folders); }},
      {"last_backup", false,
       [](Reader& in, State& s) {
         return json::read_optional(in, s.last_backup, [](Reader& x) { return x.read_string(); });
       }},
      {"last_restore", false,
       [](Reader& in, State& s) {
         return json::read_optional(in, s.last_restore, [](Reader& x) { return x.read_string(); });
       }},
      {"resume", false, [](Reader& in, State& s) { return store(read_resume_list(in), s.resume); }},
      {"excluded", false, [](Reader& in, State& s) { return store(json::read_string_list(in), s.excluded); }},
  }};
  auto st = json::parse(text, [](Reader& r) { return json::read_record(r, "State", kFields); });
  if (!st) return std::unexpected(std::move(st).error());
  return std::move(*st);
}

std::expected<State, StateError> load_state() {
  const std::filesystem::path path = state_path();
  auto invalid = [&](const std::string& why) {
    return std::unexpected(
        StateError::other(fmt::format("state file {} is not valid: {}", fs::path_to_utf8(path), why)));
  };
  // Whatever the path names is looked at before it is opened: a FIFO would block the open, and a
  // device or a huge file would be read into memory whole.
  auto info = fs::status(path);
  if (!info) {
    if (info.error().kind == platform::IoKind::NotFound) return State{};
    return std::unexpected(StateError::io(info.error()));
  }
  // (A folder is left to the read, which fails with the system's own reason.)
  if (info->type == fs::EntryType::Other) return invalid("not a regular file");
  if (info->size > kMaxStateBytes) return invalid(fmt::format("larger than {} bytes", kMaxStateBytes));
  auto file = fs::File::open(path, fs::OpenMode::Read);
  if (!file) {
    if (file.error().kind == platform::IoKind::NotFound) return State{};
    return std::unexpected(StateError::io(file.error()));
  }
  // Read up to the limit and one byte more, in case the file changed since it was looked at.
  std::string bytes;
  std::uint8_t buf[65536];
  while (bytes.size() <= kMaxStateBytes) {
    auto n = file->read(buf);
    if (!n) return std::unexpected(StateError::io(n.error()));
    if (*n == 0) break;
    bytes.append(reinterpret_cast<const char*>(buf), *n);
  }
  if (bytes.size() > kMaxStateBytes) return invalid(fmt::format("larger than {} bytes", kMaxStateBytes));
  auto st = parse_state(bytes);
  if (!st) return invalid(st.error().message());
  return std::move(*st);
}

}  // namespace carrivo::state
