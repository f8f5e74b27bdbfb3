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
      if (!rj) return fail(rj.error());
      resume.push_back(std::move(*rj));
    }
    j["resume"] = std::move(resume);
    j["excluded"] = state.excluded;
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

std::expected<void, StateError> save_state(const State& state) {
  const std::filesystem::path dir = config_dir();
  if (auto r = fs::create_dirs(dir); !r) return std::unexpected(StateError::io(r.error()));
  auto text = serialize_state(state);
  if (!text) return std::unexpected(text.error());
  const std::filesystem::path tmp = dir / fmt::format("{}.{}.tmp", "state.json", platform::current_pid());
  const std::filesystem::path target = dir / "state.json";
  // The temporary file reaches the disk before the rename: otherwise a power loss can leave an empty
  // state.json in place of the records of interrupted uploads.
  auto written = [&]() -> platform::IoStatus {
    auto file = fs::File::open(tmp, fs::OpenMode::CreateTruncate);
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

std::expected<State, std::string> parse_state(std::string_view text) {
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
  if (!st) return std::unexpected(st.error().message());
  return std::move(*st);
}

std::expected<State, StateError> load_state() {
  const std::filesystem::path path = state_path();
  auto bytes = fs::read_file(path);
  if (!bytes) {
    if (bytes.error().kind == platform::IoKind::NotFound) return State{};
    return std::unexpected(StateError::io(bytes.error()));
  }
  auto st = parse_state(*bytes);
  if (!st)
    return std::unexpected(
        StateError::other(fmt::format("state file {} is not valid: {}", fs::path_to_utf8(path), st.error())));
  return std::move(*st);
}

}  // namespace carrivo::state
