// Fuzz target: the archive stream cut into staged files by the archive sink. The input gives up to
// seven files ([count] then per file [size u16][kept?]), a write pattern and the archive bytes, whose
// length may differ from the files' total. The sink must take exactly the total and no byte more,
// finish only when it got all of it, and leave each kept file with exactly its own bytes; dropped
// files are only read past.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/restore/stage/archive_sink.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const std::filesystem::path& run_folder() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("carrivo-archive-sink-fuzz-" + std::to_string(carrivo::platform::current_pid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace carrivo;
  std::size_t at = 0;
  auto next = [&]() -> unsigned { return at < size ? data[at++] : 0u; };
  const unsigned count = next() % 8;
  std::vector<restore::stage::PendingFile> files;
  std::vector<std::filesystem::path> kept;
  std::uint64_t total = 0;
  for (unsigned i = 0; i < count; ++i) {
    const std::uint64_t len = 1 + (next() | next() << 8);
    const bool keep = next() & 1;
    restore::stage::PendingFile f;
    f.size = len;
    if (keep) {
      const auto p = run_folder() / ("f" + std::to_string(i));
      std::error_code ec;
      std::filesystem::remove(p, ec);  // the sink creates each file itself
      f.path = p;
    }
    kept.push_back(f.path.value_or(std::filesystem::path{}));
    files.push_back(std::move(f));
    total += len;
  }
  const unsigned pattern = 1 + next() % 64;
  const std::uint8_t* archive = data + at;
  const std::size_t archive_len = size - at;

  restore::stage::ArchiveSink sink(files, total, {});
  std::size_t fed = 0;
  bool failed = false;
  while (fed < archive_len && !failed) {
    const std::size_t n = std::min<std::size_t>(archive_len - fed, pattern * 97u);
    auto w = sink.write(std::span<const std::uint8_t>(archive + fed, n));
    if (!w) {
      failed = true;
      break;
    }
    fed += n;
  }
  check(sink.received() <= total);
  check(failed == (archive_len > total));
  if (failed) return 0;  // the data stream ended with an error: nothing is finished
  auto done = sink.finish();
  check(static_cast<bool>(done) == (archive_len == total));
  if (archive_len == total) {
    std::uint64_t off = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (!kept[i].empty()) {
        auto text = platform::fs::read_file(kept[i]);
        check(text && text->size() == files[i].size &&
              std::equal(text->begin(), text->end(), reinterpret_cast<const char*>(archive + off)));
      }
      off += files[i].size;
    }
  }
  return 0;
}
