// Manifest text: writing and strict reading of a large manifest (300,000 entries), against
// nlohmann's dump and parse of the same text as the baseline. Prints median figures of 5 runs.
//   manifest_bench [entries]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/manifest/manifest.hpp"

using namespace carrivo::manifest;

namespace {

// Spreads the entries evenly over 10 items, rounding down: 300,000 gives 30,000 each, while 25
// gives 2 each and 20 in all.
Manifest make(std::size_t entries) {
  Manifest m;
  m.created = "2026-01-01T00:00:00Z";
  m.tool = "carrivo 0.1.0";
  m.source_os = "windows";
  std::uint64_t off = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    Item it;
    it.id = "i" + std::to_string(i);
    it.kind = "folder";
    it.name = "folder-" + std::to_string(i);
    for (std::size_t k = 0; k < entries / 10; ++k) {
      Entry e;
      e.t = EntryKind::File;
      // The space and the two-byte UTF-8 letter make the text more than plain ASCII words. The
      // folder number wraps at 97, so entry 100 falls in component_3.
      e.p = "src/component_" + std::to_string(k % 97) + "/file name \xC3\xA9 " + std::to_string(k) + ".cpp";
      e.size = 1000 + k;
      e.mode = 420;
      e.mtime = 1700000000 + static_cast<std::int64_t>(k);
      // The offset is taken before the size is added, so files lie end to end across all items: 0,
      // 1000, 2001 and so on. The final value becomes the archive length.
      e.off = off;
      off += *e.size;
      it.size += *e.size;
      it.entries.push_back(std::move(e));
    }
    m.items.push_back(std::move(it));
  }
  m.archive_len = off;
  return m;
}

// Calls f five times, so f must be repeatable. After sorting, index 2 is the median: 9, 5, 7, 6
// and 30 ms give 7.
template <class F>
double median_ms(F&& f) {
  std::vector<double> t;
  for (int i = 0; i < 5; ++i) {
    auto a = std::chrono::steady_clock::now();
    f();
    auto b = std::chrono::steady_clock::now();
    t.push_back(std::chrono::duration<double, std::milli>(b - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[2];
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 300000;
  Manifest m = make(entries);
  std::vector<std::uint8_t> text;
  // The text of the last run is kept, and both readers and the baseline's DOM work from it.
  double write_ours = median_ms([&] { text = *serialize_manifest(m, 1, m.archive_len); });
  std::string s(text.begin(), text.end());
  // Parsed outside the timing, so the baseline's write figure covers dump alone.
  nlohmann::json dom = nlohmann::json::parse(s);
  std::string dumped;
  double write_base = median_ms([&] { dumped = dom.dump(); });
  // Adding up the counts makes use of each parse result. With the default size our reader adds 10
  // items in each of 5 runs, or 50.
  std::size_t checksum = 0;
  double read_ours = median_ms([&] { checksum += parse_manifest_json(text)->items.size(); });
  double read_base = median_ms([&] { checksum += nlohmann::json::parse(s).size(); });
  // Megabytes here are 10^6 bytes; 60 MB written in 300 ms would print as 200 MB/s.
  double mb = static_cast<double>(text.size()) / 1e6;
  std::printf("manifest_text bytes=%zu entries=%zu\n", text.size(), entries);
  std::printf("manifest_write_ms ours=%.1f baseline=%.1f ratio=%.2f (%.0f MB/s)\n", write_ours, write_base,
              write_ours / write_base, mb / (write_ours / 1000));
  std::printf("manifest_read_ms ours=%.1f baseline=%.1f ratio=%.2f (%.0f MB/s)\n", read_ours, read_base,
              read_ours / read_base, mb / (read_ours / 1000));
  // The comparison turns a zero sum into exit status 1 and anything else into 0.
  return checksum == 0;
}
