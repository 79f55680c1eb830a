/*
 * Tests Complement, which turns a list of IPv4 prefixes into the sorted, minimal prefix cover of
 * every address that neither the list nor ReservedPrefixes() covers. Fixed cases pin the exact
 * text of the output. ExpectIsComplement checks random lists against that definition by probing
 * addresses at every prefix edge, plus random ones.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "routing/routing.h"

namespace routing {
namespace {

using ::testing::ElementsAre;

// Fails the current test when the text is not an IPv4 prefix, but still returns a default prefix
// so the caller can go on.
Ipv4Prefix P(std::string_view text) {
  auto p = ParsePrefix(text);
  EXPECT_TRUE(p.ok() && p->ipv4) << text;
  return p.ok() ? p->prefix : Ipv4Prefix{};
}

// Renders at most the first n prefixes, so a test can check just the head of a long result.
std::vector<std::string> Texts(const std::vector<Ipv4Prefix>& list, size_t n = SIZE_MAX) {
  std::vector<std::string> out;
  for (size_t i = 0; i < list.size() && i < n; ++i) out.push_back(list[i].String());
  return out;
}

TEST(Complement, EmptyListIsPublicIPv4Space) {
  auto out = Complement({});
  // With nothing removed, only reserved space is cut out, which leaves 51 prefixes.
  ASSERT_EQ(out.size(), 51u);
  EXPECT_THAT(Texts(out, 3), ElementsAre("1.0.0.0/8", "2.0.0.0/7", "4.0.0.0/6"));
  EXPECT_EQ(out.back().String(), "208.0.0.0/4");
}

TEST(Complement, CutsOutOnePrefix) {
  EXPECT_THAT(Texts(Complement({P("5.0.0.0/8")}), 6),
              ElementsAre("1.0.0.0/8", "2.0.0.0/7", "4.0.0.0/8", "6.0.0.0/7", "8.0.0.0/7", "11.0.0.0/8"));
}

TEST(Complement, OverlapsDuplicatesHostBitsAndOrderDoNotMatter) {
  auto canonical = Complement({P("5.0.0.0/8"), P("31.28.0.0/16")});
  EXPECT_EQ(Complement({P("31.28.7.7/16"), P("5.1.0.0/16"), P("5.0.0.0/8"), P("5.255.255.255/32"), P("31.28.0.0/16"),
                        P("5.0.0.0/8"), P("10.1.0.0/16")}),
            canonical);
  EXPECT_TRUE(Complement({P("0.0.0.0/0")}).empty());
  // The run below a removed block ends right before it.
  auto top = Complement({P("208.0.0.0/4")});
  EXPECT_EQ(top.back().String(), "200.0.0.0/5");
}

// Checks `out` against the definition: sorted, disjoint, aligned, never two mergeable
// neighbours, and an address is in it exactly when no removed prefix covers it.
void ExpectIsComplement(const std::vector<Ipv4Prefix>& removed_in, const std::vector<Ipv4Prefix>& out) {
  std::vector<Ipv4Prefix> removed = ReservedPrefixes();
  removed.insert(removed.end(), removed_in.begin(), removed_in.end());
  for (size_t i = 0; i < out.size(); ++i) {
    ASSERT_EQ(out[i], out[i].Masked()) << out[i].String();
    if (i == 0) continue;
    ASSERT_LT(out[i - 1].Last(), out[i].First()) << out[i - 1].String() << " " << out[i].String();
    bool contiguous = uint64_t{out[i - 1].Last()} + 1 == out[i].First();
    bool mergeable = contiguous && out[i - 1].bits == out[i].bits && out[i].bits > 0 &&
                     Ipv4Prefix{out[i - 1].addr, out[i].bits - 1}.Masked().addr == out[i - 1].addr;
    ASSERT_FALSE(mergeable) << out[i - 1].String() << " " << out[i].String();
  }
  std::vector<uint32_t> probes = {0, 0xFFFFFFFFu};
  // Probes each first and last address and both neighbours; unsigned arithmetic wraps at the two
  // ends of the space.
  auto edges = [&probes](const Ipv4Prefix& p) {
    for (uint32_t a : {p.First(), p.Last()})
      for (int d : {-1, 0, 1}) probes.push_back(a + static_cast<uint32_t>(d));
  };
  for (const Ipv4Prefix& p : removed) edges(p);
  for (const Ipv4Prefix& p : out) edges(p);
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) probes.push_back(static_cast<uint32_t>(rng()));
  for (uint32_t a : probes) {
    bool in_removed = std::any_of(removed.begin(), removed.end(), [a](const Ipv4Prefix& p) { return p.First() <= a && a <= p.Last(); });
    // Because the output is sorted and disjoint, only the last prefix starting at or before the
    // address can contain it.
    auto it = std::upper_bound(out.begin(), out.end(), a, [](uint32_t v, const Ipv4Prefix& p) { return v < p.First(); });
    bool in_out = it != out.begin() && std::prev(it)->Last() >= a;
    ASSERT_NE(in_removed, in_out) << "address " << Ipv4Prefix{a, 32}.String();
  }
}

TEST(Complement, MatchesDefinitionOnRandomLists) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 40; ++round) {
    std::vector<Ipv4Prefix> list;
    int n = static_cast<int>(rng() % 400);
    for (int i = 0; i < n; ++i) {
      int bits = static_cast<int>(rng() % 33);
      if (round % 2 == 0) bits = 8 + static_cast<int>(rng() % 17);  // realistic allocation sizes
      list.push_back(Ipv4Prefix{static_cast<uint32_t>(rng()), bits});   // host bits left set on purpose
    }
    SCOPED_TRACE(round);
    ExpectIsComplement(list, Complement(list));
  }
  ExpectIsComplement({}, Complement({}));
}

}  // namespace
}  // namespace routing
