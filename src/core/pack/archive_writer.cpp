#include "core/pack/archive_writer.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/stream/writer.hpp"
#include "core/version/version.hpp"

namespace carrivo::pack {

namespace {

using manifest::Entry;
using manifest::EntryKind;

fs::Path join_stored(const fs::Path& source, std::string_view p) {
  fs::Path out = source;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = p.find('/', start);
    out /= fs::path_from_utf8(p.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// Reads with interrupted reads repeated.
platform::IoResult<std::size_t> read_some(fs::File& f, std::span<std::uint8_t> out) {
  for (;;) {
    auto n = f.read(out);
    if (n || n.error().kind != platform::IoKind::Interrupted) return n;
  }
}

// A read buffer that is replaced, never copied, when it must grow, and whose bytes are not
// initialised: only what reads touch becomes resident, and growing never holds two buffers.
class ReadBuffer {
 public:
  std::span<std::uint8_t> get(std::size_t n) {
    if (n > capacity_) {
      data_.reset();
      data_.reset(new std::uint8_t[n]);
      capacity_ = n;
    }
    return {data_.get(), n};
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
};

class Capture {
 public:
  Capture(const ScanOptions& options, const ArchiveWrite& write) : options_(options), write_(write) {}

  // Captures one File entry: the number of bytes written into the archive, or nothing when the
  // entry is dropped. Warnings go to `warnings`; only cancellation and write failures are errors.
  std::expected<std::optional<std::uint64_t>, PackError> file(const fs::Path& path, const Entry& entry,
                                                              std::vector<std::string>& warnings) {
    if (auto c = check_cancelled(options_); !c) return std::unexpected(c.error());
    auto f = fs::File::open(path, fs::OpenMode::ReadNoFollow);
    if (!f) {
      warnings.push_back(fmt::format("unreadable file {}: {}", entry.p, platform::system_text(f.error())));
      return std::nullopt;
    }
    const std::uint64_t expected = entry.size.value_or(0);
    return expected <= kWholeReadLimit ? whole(*f, entry.p, expected, warnings)
                                       : streamed(*f, entry.p, expected, warnings);
  }

 private:
  std::expected<std::optional<std::uint64_t>, PackError> whole(fs::File& f, const std::string& p,
                                                               std::uint64_t expected,
                                                               std::vector<std::string>& warnings) {
    // One byte more than expected is asked for, so that a file that grew shows itself.
    const std::size_t limit = static_cast<std::size_t>(expected) + 1;
    const std::span<std::uint8_t> copy = copy_.get(limit);
    std::size_t got = 0;
    while (got < limit) {
      if (auto c = check_cancelled(options_); !c) return std::unexpected(c.error());
      const std::size_t want = std::min(limit - got, kReadBlock);
      auto n = read_some(f, copy.subspan(got, want));
      if (!n) {
        warnings.push_back(fmt::format("dropped {}: read error: {}", p, platform::system_text(n.error())));
        return std::nullopt;
      }
      if (*n == 0) break;
      got += *n;
      // A regular file reads short only at its end: a short read that lands on the recorded size
      // is the end, without one more read to see zero bytes (one system call less per file).
      if (*n < want && got == expected) break;
    }
    if (got != expected) {
      warnings.push_back(fmt::format("dropped {}: size changed during read (expected {} bytes, read {}{})", p,
                                     expected, got, got > expected ? "+" : ""));
      return std::nullopt;
    }
    if (got > 0) {
      if (auto w = write_(copy.first(got)); !w) return std::unexpected(PackError::io(w.error()));
    }
    return std::optional<std::uint64_t>(got);
  }

  std::expected<std::optional<std::uint64_t>, PackError> streamed(fs::File& f, const std::string& p,
                                                                  std::uint64_t expected,
                                                                  std::vector<std::string>& warnings) {
    const std::span<std::uint8_t> block = block_.get(kReadBlock);
    std::uint64_t got = 0;
    while (got < expected) {
      if (auto c = check_cancelled(options_); !c) return std::unexpected(c.error());
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(expected - got, kReadBlock));
      auto n = read_some(f, block.first(want));
      if (!n) {
        warnings.push_back(fmt::format("{}: partial capture ({} of {} bytes): read error: {}", p, got,
                                       expected, platform::system_text(n.error())));
        return std::optional<std::uint64_t>(got);
      }
      if (*n == 0) {
        warnings.push_back(fmt::format("{}: partial capture ({} of {} bytes)", p, got, expected));
        return std::optional<std::uint64_t>(got);
      }
      if (auto w = write_(block.first(*n)); !w) return std::unexpected(PackError::io(w.error()));
      got += *n;
    }
    std::uint8_t extra = 0;
    if (auto n = f.read(std::span(&extra, 1)); n && *n > 0)
      warnings.push_back(fmt::format("{}: changed while being read, captured first {} bytes", p, got));
    return std::optional<std::uint64_t>(got);
  }

  const ScanOptions& options_;
  const ArchiveWrite& write_;
  // Reused from file to file: memory stays at one block plus the largest whole-read copy.
  ReadBuffer copy_;
  ReadBuffer block_;
};

}  // namespace

std::expected<manifest::Manifest, PackError> write_archive_to(std::vector<PackedItem> items,
                                                              const ScanOptions& options,
                                                              const ArchiveWrite& write) {
  manifest::Manifest m;
  m.v = 1;
  m.tool = std::string(kToolName);
  m.source_os = "windows";
  m.data_chunks = 0;
  m.items.reserve(items.size());
  Capture capture(options, write);
  std::uint64_t archive_len = 0;
  for (std::size_t n = 0; n < items.size(); ++n) {
    PackedItem& packed = items[n];
    manifest::Item item;
    item.id = fmt::format("i{}", n);
    item.kind = std::move(packed.kind);
    item.name = std::move(packed.name);
    item.secret = packed.secret;
    item.warnings = std::move(packed.warnings);
    // The item's entries become the manifest's in place: a second list of them would double the
    // largest share of the memory a backup of many small files needs.
    std::vector<Entry> entries = std::move(packed.entries);
    std::size_t kept = 0;
    std::uint64_t item_size = 0;
    for (std::size_t at = 0; at < entries.size(); ++at) {
      Entry& e = entries[at];
      if (e.t == EntryKind::File) {
        auto captured = capture.file(join_stored(packed.source, e.p), e, item.warnings);
        if (!captured) return std::unexpected(captured.error());
        if (!*captured) continue;
        e.off = archive_len;
        e.size = **captured;
        archive_len += **captured;
        item_size += **captured;
      }
      if (kept != at) entries[kept] = std::move(e);
      ++kept;
    }
    entries.resize(kept);
    item.entries = std::move(entries);
    item.size = item_size;
    m.items.push_back(std::move(item));
  }
  m.created = created_now();
  m.archive_len = archive_len;
  return m;
}

std::expected<manifest::Manifest, PackError> write_archive(std::vector<PackedItem> items,
                                                           const ScanOptions& options,
                                                           stream::StreamWriter& writer) {
  return write_archive_to(std::move(items), options, [&writer](std::span<const std::uint8_t> bytes) {
    return writer.write_archive_bytes(bytes);
  });
}

}  // namespace carrivo::pack
