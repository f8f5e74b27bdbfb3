// Fuzzes the stream reader over an in-memory source. The first byte picks how the rest is used:
//   mode 0: [expected_len u32][a whole backup file], read with the fixed keys;
//   mode 1: [count delta i8][expected_len u32][data plaintext n u32][n bytes][manifest plaintext],
//           sealed with the right keys, so that damage gets past authentication to the frame and
//           chunk-sequence checks;
//   mode 2: as mode 1, but the data plaintext is the zstd frame of the n bytes followed by what is
//           left, which must read back exactly when nothing follows the frame;
//   mode 3: [count delta i8][edit][KiB u16][seed]: an incompressible archive of several chunks whose
//           sealed chunks are swapped, dropped or repeated as `edit` says; every change must be
//           refused and the untouched file must read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>

#include "core/stream/reader.hpp"
#include "core/stream/test_support.hpp"

namespace {

using carrivo::stream::MemorySink;
using carrivo::stream::MemorySource;
namespace st = carrivo::stream;
namespace tst = carrivo::stream::testing;

// Stops at the first broken invariant so that libFuzzer records the input.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

struct Result {
  bool opened = false;
  bool ok = false;
  tst::Bytes archive;
};

Result read_all(std::span<const std::uint8_t> file, const st::StreamKeys& keys, std::uint64_t expected_len) {
  Result r;
  MemorySource src(file);
  auto opened = st::open_backup_stream(src, keys);
  if (!opened) return r;
  r.opened = true;
  check(opened->manifest_json.size() <= st::MANIFEST_MAX_BYTES, "manifest within its limit");
  MemorySink sink;
  auto done = st::read_data_stream(src, keys, *opened, expected_len, sink);
  r.archive = sink.take();
  check(r.archive.size() <= expected_len, "never more than the expected length");
  if (done) check(r.archive.size() == expected_len, "a success yields exactly the expected length");
  r.ok = done.has_value();
  return r;
}

int chunk_sequence(std::span<const std::uint8_t> in, const st::StreamKeys& keys) {
  const int delta = static_cast<std::int8_t>(in[1]) % 2;
  const unsigned edit = in[2];
  if (in.size() < 6) return 0;
  const std::size_t kib = (static_cast<std::size_t>(in[3]) | static_cast<std::size_t>(in[4]) << 8) % 2600;
  const tst::Bytes archive = tst::pseudo_random_bytes(kib * 1024, in[5]);
  const auto chunks = tst::cut_into_chunks(tst::zstd_frame(archive));
  const std::size_t n = chunks.size();
  const std::size_t at = (edit >> 2) % n;
  bool changed = false;
  std::function<void(std::vector<tst::Bytes>&)> edit_fn;
  switch (edit % 4) {
    case 1:
      if (n >= 2) {
        changed = true;
        edit_fn = [at, n](std::vector<tst::Bytes>& s) { std::swap(s[at], s[(at + 1) % n]); };
      }
      break;
    case 2:
      if (n >= 2) {
        changed = true;
        edit_fn = [at](std::vector<tst::Bytes>& s) { s.erase(s.begin() + static_cast<std::ptrdiff_t>(at)); };
      }
      break;
    case 3:
      changed = true;
      edit_fn = [at](std::vector<tst::Bytes>& s) {
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), s[at]);
      };
      break;
    default:
      break;
  }
  const auto frame_manifest =
      tst::zstd_frame(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("{}"), 2));
  const auto count = static_cast<std::uint32_t>(static_cast<int>(n) + delta);
  const tst::Crafted crafted = tst::craft_backup(keys, chunks, frame_manifest, count, edit_fn);
  const Result r = read_all(crafted.file, keys, archive.size());
  check(r.ok == (!changed && delta == 0), "a changed chunk sequence is refused, the sound one reads back");
  check(std::equal(r.archive.begin(), r.archive.end(), archive.begin()),
        "only archive bytes come out, in order");
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const st::StreamKeys keys = tst::make_keys(0x5A, 0xA5);
  std::span<const std::uint8_t> in(data, size);
  if (in.size() < 5) return 0;
  const unsigned mode = in[0] % 4;
  if (mode == 0) {
    read_all(in.subspan(5), keys, u32(in, 1) % (1u << 24));
    return 0;
  }
  if (mode == 3) return chunk_sequence(in, keys);
  if (in.size() < 10) return 0;
  const int delta = static_cast<std::int8_t>(in[1]) % 3;
  const std::uint64_t expected_len = u32(in, 2) % (1u << 24);
  const std::size_t n = std::min<std::size_t>(u32(in, 6), in.size() - 10);
  const auto payload = in.subspan(10, n);
  const auto rest = in.subspan(10 + n);

  tst::Bytes plain;
  std::span<const std::uint8_t> manifest = rest;
  tst::Bytes framed_manifest;
  if (mode == 1) {
    plain.assign(payload.begin(), payload.end());
  } else {
    plain = tst::cat(tst::zstd_frame(payload), rest);
    framed_manifest =
        tst::zstd_frame(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("{}"), 2));
    manifest = framed_manifest;
  }
  if (plain.empty()) plain.push_back(0);
  const auto chunks = tst::cut_into_chunks(plain);
  const auto count = static_cast<std::uint32_t>(static_cast<int>(chunks.size()) + delta);
  const tst::Crafted crafted = tst::craft_backup(keys, chunks, manifest, count);
  const Result r =
      read_all(crafted.file, keys,
               mode == 2 ? (delta == 0 && expected_len % 2 ? payload.size() : expected_len) : expected_len);
  if (mode == 2 && delta == 0 && expected_len % 2 && rest.empty()) {
    check(r.ok, "a sound frame of the right length reads back");
    check(
        r.archive.size() == payload.size() && std::equal(r.archive.begin(), r.archive.end(), payload.begin()),
        "what comes back is what went in");
  }
  return 0;
}
