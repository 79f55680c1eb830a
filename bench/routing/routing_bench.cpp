// Split routing on a country-sized list: complement plus configuration rewrite, and parsing of
// the list's bodies. The list is generated deterministically to look like a national
// allocation snapshot: ~12,000 prefixes from /12 to /24, clustered in the /8 blocks a regional
// registry hands out, many of them adjacent, sorted by address as published lists are.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "routing/routing.h"

namespace {

constexpr size_t kCountryPrefixes = 12000;

std::vector<routing::Ipv4Prefix> CountryList() {
  static const std::vector<routing::Ipv4Prefix> list = [] {
    const unsigned blocks[] = {2,   5,   31,  37,  46,  62,  77,  78,  79,  80,  81,  82,  83,  84,  85,  86,  87,
                               88,  89,  90,  91,  92,  93,  94,  95,  109, 128, 130, 141, 145, 146, 151, 176, 178,
                               185, 188, 193, 194, 195, 212, 213, 217};
    // Lengths weighted like real snapshots: mostly /22 to /24, a tail of larger blocks.
    const int lengths[] = {24, 24, 24, 24, 24, 24, 23, 23, 23, 22, 22, 22, 21, 21, 20, 20, 19, 18, 17, 16, 15, 14, 13, 12};
    std::mt19937 rng(20240601);
    std::vector<routing::Ipv4Prefix> out;
    out.reserve(kCountryPrefixes);
    while (out.size() < kCountryPrefixes) {
      unsigned block = blocks[rng() % std::size(blocks)];
      int bits = lengths[rng() % std::size(lengths)];
      uint32_t addr = block << 24 | (static_cast<uint32_t>(rng()) & 0x00FFFFFFu);
      routing::Ipv4Prefix p = routing::Ipv4Prefix{addr, bits}.Masked();
      out.push_back(p);
      // Allocations often come in runs of neighbours.
      while (out.size() < kCountryPrefixes && rng() % 3 == 0 && p.Last() != 0xFFFFFFFFu) {
        p = routing::Ipv4Prefix{p.Last() + 1, 24};
        out.push_back(p);
      }
    }
    std::sort(out.begin(), out.end(), [](const routing::Ipv4Prefix& a, const routing::Ipv4Prefix& b) {
      return a.addr != b.addr ? a.addr < b.addr : a.bits < b.bits;
    });
    return out;
  }();
  return list;
}

const std::string kConfig =
    "[Interface]\n"
    "PrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n"
    "Address = 10.8.0.2/32\n"
    "DNS = 1.1.1.1, 1.0.0.1\n"
    "Jc = 4\nJmin = 40\nJmax = 70\nS1 = 0\nS2 = 0\nH1 = 1\nH2 = 2\nH3 = 3\nH4 = 4\n"
    "\n"
    "[Peer]\n"
    "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
    "PresharedKey = Y2hhbmdlbWVjaGFuZ2VtZWNoYW5nZW1lY2hhbmdlbWU=\n"
    "AllowedIPs = 0.0.0.0/0, ::/0\n"
    "Endpoint = 203.0.113.10:51820\n"
    "PersistentKeepalive = 25\n";

std::string TextBody() {
  std::string body = "# country IPv4 allocations\n";
  for (const routing::Ipv4Prefix& p : CountryList()) body += p.String() + "\n";
  return body;
}

void BM_ComplementAndRewrite(benchmark::State& state) {
  const auto list = CountryList();
  size_t allowed = 0, bytes = 0;
  for (auto _ : state) {
    auto out = routing::Complement(list);
    auto text = routing::RewriteAllowedIPs(kConfig, out, true, 200);
    benchmark::DoNotOptimize(text);
    allowed = out.size();
    bytes = text->size();
  }
  state.counters["country"] = static_cast<double>(list.size());
  state.counters["allowed"] = static_cast<double>(allowed);
  state.counters["out_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ComplementAndRewrite)->Unit(benchmark::kMicrosecond);

void BM_Complement(benchmark::State& state) {
  const auto list = CountryList();
  for (auto _ : state) benchmark::DoNotOptimize(routing::Complement(list));
}
BENCHMARK(BM_Complement)->Unit(benchmark::kMicrosecond);

void BM_Rewrite(benchmark::State& state) {
  const auto allowed = routing::Complement(CountryList());
  for (auto _ : state) benchmark::DoNotOptimize(routing::RewriteAllowedIPs(kConfig, allowed, true, 200));
}
BENCHMARK(BM_Rewrite)->Unit(benchmark::kMicrosecond);

void BM_ParseTextList(benchmark::State& state) {
  const std::string body = TextBody();
  size_t n = 0;
  for (auto _ : state) {
    auto list = routing::ParsePrefixList(body);
    n = list->size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["prefixes"] = static_cast<double>(n);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseTextList)->Unit(benchmark::kMicrosecond);

void BM_ParseJSONEntries(benchmark::State& state) {
  std::string body = "[";
  for (const routing::Ipv4Prefix& p : CountryList()) body += (body.size() > 1 ? "," : "") + std::string("{\"hostname\":\"") + p.String() + "\",\"ip\":\"\"}";
  body += "]";
  for (auto _ : state) benchmark::DoNotOptimize(routing::ParsePrefixList(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseJSONEntries)->Unit(benchmark::kMicrosecond);

}  // namespace
