#include <algorithm>
#include <bit>
#include <cstdint>

#include "routing/routing.h"

namespace routing {
namespace {

constexpr Ipv4Prefix P(unsigned a, unsigned b, unsigned c, unsigned d, int bits) {
  return Ipv4Prefix{a << 24 | b << 16 | c << 8 | d, bits};
}

// Appends the aligned prefixes that cover [a, b] exactly, largest first at each step.
void EmitRun(uint64_t a, uint64_t b, std::vector<Ipv4Prefix>& out) {
  while (a <= b) {
    int align = a == 0 ? 32 : std::countr_zero(a);
    int fit = std::bit_width(b - a + 1) - 1;  // largest k with 2^k <= run length
    int k = std::min(align, fit);
    out.push_back(Ipv4Prefix{static_cast<uint32_t>(a), 32 - k});
    a += uint64_t{1} << k;
  }
}

// Sorts range keys by their high 32 bits (the first address) with a byte-wise LSD radix sort:
// linear time, and no pathological inputs for the country-sized lists this sees.
void SortByFirst(std::vector<uint64_t>& keys) {
  if (keys.size() < 256) {
    std::sort(keys.begin(), keys.end());
    return;
  }
  std::vector<uint64_t> tmp(keys.size());
  for (int shift = 32; shift < 64; shift += 8) {
    size_t count[257] = {};
    for (uint64_t k : keys) ++count[(k >> shift & 0xff) + 1];
    if (count[(keys[0] >> shift & 0xff) + 1] == keys.size()) continue;  // all equal in this byte
    for (int i = 0; i < 256; ++i) count[i + 1] += count[i];
    for (uint64_t k : keys) tmp[count[k >> shift & 0xff]++] = k;
    keys.swap(tmp);
  }
}

}  // namespace

const std::vector<Ipv4Prefix>& ReservedPrefixes() {
  static const std::vector<Ipv4Prefix> table = {
      P(0, 0, 0, 0, 8),     P(10, 0, 0, 0, 8),     P(100, 64, 0, 0, 10),
      P(127, 0, 0, 0, 8),   P(169, 254, 0, 0, 16), P(172, 16, 0, 0, 12),
      P(192, 168, 0, 0, 16), P(224, 0, 0, 0, 4),   P(240, 0, 0, 0, 4),
  };
  return table;
}

std::vector<Ipv4Prefix> Complement(const std::vector<Ipv4Prefix>& prefixes) {
  // Each removed range as (first << 32 | last).
  const auto& reserved = ReservedPrefixes();
  std::vector<uint64_t> ranges;
  ranges.reserve(prefixes.size() + reserved.size());
  for (const auto& list : {&reserved, &prefixes})
    for (const Ipv4Prefix& p : *list) {
      if (p.bits < 0 || p.bits > 32) continue;
      ranges.push_back(uint64_t{p.First()} << 32 | p.Last());
    }
  SortByFirst(ranges);

  std::vector<Ipv4Prefix> out;
  out.reserve(ranges.size() * 2);
  uint64_t next = 0;  // lowest address not yet removed or emitted
  for (uint64_t r : ranges) {
    uint64_t first = r >> 32;
    uint64_t last = r & 0xffffffffu;
    if (first > next) EmitRun(next, first - 1, out);
    next = std::max(next, last + 1);
  }
  if (next <= 0xffffffffu) EmitRun(next, 0xffffffffu, out);
  return out;
}

}  // namespace routing
