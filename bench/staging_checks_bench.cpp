// The staging checks of a hostile manifest: one folder entry with a 200 KB path, one at the deepest
// path Windows holds (16,383 components) with entries below it, and 40,000 items. Time and peak
// heap of `validate_and_lay_out_staging` against the strict reading of the same manifest's JSON
// (a linear pass over the same data) as the baseline; medians of 5 runs.
//   staging_checks_bench
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "core/manifest/manifest.hpp"
#include "core/restore/stage/staging_checks.hpp"

using namespace carrivo;

// Live and peak heap bytes, counted by the global allocation functions below.
namespace {
// Atomic because the allocation functions serve the whole program, whichever thread calls them.
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};
// Room in front of each block for its size. Using 16 bytes instead of the 8 a 64-bit size needs
// preserves malloc's 16-byte alignment for the caller.
constexpr std::size_t kHeader = 16;
}  // namespace

void* operator new(std::size_t n) {
  auto* p = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (!p) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(p) = n;
  // The sum counts requested bytes only, without the header.
  const std::size_t live = g_live += n;
  std::size_t peak = g_peak.load();
  // A failed exchange reloads peak, so the loop ends once the stored peak is at least live. If
  // live is 500 and another thread has just stored 600, the 600 stays.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p + kHeader;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  // Steps back to the address malloc returned, which is the one free needs; the size must be read
  // before the block is freed.
  auto* base = static_cast<unsigned char*>(p) - kHeader;
  g_live -= *reinterpret_cast<std::size_t*>(base);
  std::free(base);
}
// The given size is not needed, as the header already holds it.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

manifest::Manifest base() {
  manifest::Manifest m;
  m.v = 1;
  m.created = "2026-01-01T00:00:00Z";
  m.tool = "carrivo 0.1.0";
  m.source_os = "windows";
  m.data_chunks = 1;
  return m;
}

manifest::Item item(std::string id, std::string name) {
  manifest::Item it;
  it.id = std::move(id);
  it.name = std::move(name);
  it.kind = "folder";
  return it;
}

manifest::Entry folder(std::string p) {
  manifest::Entry e;
  e.t = manifest::EntryKind::Folder;
  e.p = std::move(p);
  return e;
}

// Adds "/a" while the result fits in the limit, so the length is always odd: 204,800 gives 204,799
// bytes and 102,400 components.
std::string deep_path(std::size_t bytes) {
  std::string p = "a";
  while (p.size() + 2 <= bytes) p += "/a";
  return p;
}

manifest::Manifest long_path() {
  auto m = base();
  m.items.push_back(item("i0", "n"));
  m.items[0].entries.push_back(folder(deep_path(200 * 1024)));
  return m;
}

manifest::Manifest deepest_path() {
  auto m = base();
  m.items.push_back(item("i0", "n"));
  const std::string deep = deep_path(32765);
  m.items[0].entries.push_back(folder(deep));
  // Character 30,001 of the path is an "a", so the cut falls at the end of a component, 15,001
  // levels down. The 100 entries are siblings there, sharing a very long prefix.
  for (int i = 0; i < 100; ++i) m.items[0].entries.push_back(folder(deep.substr(0, 30001) + "/b" + std::to_string(i)));
  return m;
}

manifest::Manifest many_items() {
  auto m = base();
  for (int i = 0; i < 40000; ++i) {
    // Items share 300 parent folders, so item0 and item300 both lie in group0, and each group
    // holds 133 or 134 items.
    m.items.push_back(item("i" + std::to_string(i), "group" + std::to_string(i % 300) + "/item" + std::to_string(i)));
    m.items.back().entries.push_back(folder("f"));
  }
  return m;
}

struct Figure {
  double ms;
  double peak_mib;
};

// Time and peak are sorted separately, so the two medians may come from different runs.
template <class F>
Figure measure(F&& f) {
  std::vector<double> times, peaks;
  for (int i = 0; i < 5; ++i) {
    // Lowering the peak to the current live count leaves the manifest and other earlier
    // allocations out of the figure, and the peak can only rise from there.
    const std::size_t before = g_live.load();
    g_peak.store(before);
    const auto a = std::chrono::steady_clock::now();
    f();
    const auto b = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::milli>(b - a).count());
    peaks.push_back(static_cast<double>(g_peak.load() - before) / (1024.0 * 1024.0));
  }
  std::sort(times.begin(), times.end());
  std::sort(peaks.begin(), peaks.end());
  return {times[2], peaks[2]};
}

// Returns 1 when the manifest cannot be serialized or the parses yield no items. A refusal by the
// checks is a printed result and not a failure.
int run(const char* name, const manifest::Manifest& m) {
  const auto text = manifest::serialize_manifest(m, m.data_chunks, m.archive_len);
  if (!text) return 1;
  int outcome = 0;  // 1 accepted, 2 refused
  const Figure ours = measure([&] {
    outcome = restore::stage::validate_and_lay_out_staging(m, m.data_chunks) ? 1 : 2;
  });
  std::size_t items = 0;
  const Figure baseline = measure([&] { items += manifest::parse_manifest_json(*text)->items.size(); });
  std::printf("%s manifest_bytes=%zu result=%s\n", name, text->size(), outcome == 1 ? "accepted" : "refused");
  std::printf("%s_ms ours=%.2f baseline=%.2f ratio=%.2f\n", name, ours.ms, baseline.ms, ours.ms / baseline.ms);
  std::printf("%s_peak_mib ours=%.2f baseline=%.2f ratio=%.2f\n", name, ours.peak_mib, baseline.peak_mib,
              ours.peak_mib / baseline.peak_mib);
  return items == 0;
}

}  // namespace

// The exit status is the number of manifests that failed, from 0 to 3.
int main() {
  int failed = 0;
  failed += run("staging_200kb_path", long_path());
  failed += run("staging_deepest_path", deepest_path());
  failed += run("staging_40000_items", many_items());
  return failed;
}
