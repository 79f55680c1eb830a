/*
 * Checks PrefixTable, which maps IP prefixes to peer pointers and answers the longest matching
 * prefix for an address. A hand-written table covers nested IPv4 and IPv6 prefixes, moving a
 * prefix to a new owner, masking on insert, per-peer listing and the two kinds of removal. A
 * seeded random run then replays inserts and removals on the table and on a plain list searched by
 * brute force, and compares sizes, lookups and each peer's listed prefixes after every step.
 */
#include "device/allowed_ips.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>

namespace device {
namespace {

// The table is only ever handed and compared by pointer, so each FakePeer is told apart by its
// address; `id` only labels it.
struct FakePeer {
  int id;
};

TEST(PrefixTableTest, LongestPrefixWins) {
  FakePeer a{1}, b{2}, c{3}, d{4};
  PrefixTable<FakePeer> t;
  t.Insert(*base::IpPrefix::Parse("0.0.0.0/0"), &a);
  t.Insert(*base::IpPrefix::Parse("10.0.0.0/8"), &b);
  t.Insert(*base::IpPrefix::Parse("10.1.0.0/16"), &c);
  t.Insert(*base::IpPrefix::Parse("10.1.1.1/32"), &d);
  t.Insert(*base::IpPrefix::Parse("fd00::/8"), &b);
  t.Insert(*base::IpPrefix::Parse("fd00:1::/32"), &c);
  struct {
    const char* addr;
    FakePeer* want;
  } cases[] = {
      {"8.8.8.8", &a},       {"10.2.3.4", &b},      {"10.1.2.3", &c}, {"10.1.1.1", &d},
      {"10.1.1.2", &c},      {"fd00:2::1", &b},     {"fd00:1::9", &c}, {"fe80::1", nullptr},
      {"::ffff:10.1.1.1", nullptr},
  };
  for (const auto& cs : cases) EXPECT_EQ(t.Lookup(*base::IpAddr::Parse(cs.addr)), cs.want) << cs.addr;

  // A prefix belongs to one peer at a time; inserting it again moves it.
  EXPECT_EQ(t.Insert(*base::IpPrefix::Parse("10.1.0.0/16"), &a), &c);
  EXPECT_EQ(t.Lookup(*base::IpAddr::Parse("10.1.9.9")), &a);
  // Prefixes are stored masked.
  t.Insert(*base::IpPrefix::Parse("192.168.7.77/24"), &d);
  auto of_d = t.PrefixesOf(&d);
  ASSERT_EQ(of_d.size(), 2u);
  EXPECT_EQ(of_d[0].String(), "10.1.1.1/32");
  EXPECT_EQ(of_d[1].String(), "192.168.7.0/24");
  // Removing a peer's prefixes exposes the shorter ones again.
  EXPECT_EQ(t.RemoveValue(&d), 2u);
  EXPECT_EQ(t.Lookup(*base::IpAddr::Parse("10.1.1.1")), &a);
  // Remove only succeeds when the given peer owns the prefix.
  EXPECT_FALSE(t.Remove(*base::IpPrefix::Parse("10.0.0.0/8"), &a));  // owned by b
  EXPECT_TRUE(t.Remove(*base::IpPrefix::Parse("10.0.0.0/8"), &b));
  EXPECT_EQ(t.Lookup(*base::IpAddr::Parse("10.2.3.4")), &a);
  EXPECT_EQ(t.size(), 4u);
}

// The table against a brute-force list of prefixes, on random prefixes, lookups and removals.
TEST(PrefixTableTest, MatchesBruteForceModel) {
  // A fixed seed makes every run draw the same sequence, so a failure can be replayed.
  std::mt19937 rng(12345);
  FakePeer peers[6] = {{0}, {1}, {2}, {3}, {4}, {5}};
  for (int round = 0; round < 20; ++round) {
    PrefixTable<FakePeer> t;
    std::vector<std::pair<base::IpPrefix, FakePeer*>> model;
    auto random_addr = [&](bool v4) {
      base::IpAddr a;
      a.len = v4 ? 4 : 16;
      // Few distinct high bits, so that prefixes nest and share paths.
      for (size_t i = 0; i < a.Size(); ++i) a.bytes[i] = static_cast<uint8_t>(i < 2 ? rng() % 4 : rng());
      return a;
    };
    auto model_put = [&](const base::IpPrefix& p, FakePeer* v) {
      for (auto& [mp, mv] : model)
        if (mp == p) {
          mv = v;
          return;
        }
      model.emplace_back(p, v);
    };
    auto model_lookup = [&](const base::IpAddr& a) -> FakePeer* {
      FakePeer* best = nullptr;
      int best_bits = -1;
      for (auto& [p, v] : model) {
        // The model skips prefixes of the other address family and any prefix no longer than the
        // best match found so far. Only a strictly longer match replaces the current best.
        if (p.addr.len != a.len || p.bits <= best_bits) continue;
        // An address matches when masking it to the prefix length gives the prefix's own address,
        // which the model stores masked.
        if (base::IpPrefix{a, p.bits}.Masked().addr == p.addr) {
          best = v;
          best_bits = p.bits;
        }
      }
      return best;
    };
    for (int i = 0; i < 300; ++i) {
      bool v4 = rng() % 2;
      int maxbits = v4 ? 32 : 128;
      // The prefix is masked before use, so the model's equality test in model_put sees the same
      // key the table stores.
      base::IpPrefix p = base::IpPrefix{random_addr(v4), static_cast<uint8_t>(rng() % (maxbits + 1))}.Masked();
      FakePeer* v = &peers[rng() % 6];
      // Out of ten draws, one removes a whole peer, two remove an existing prefix and seven insert
      // or move a prefix.
      switch (rng() % 10) {
        case 0: {  // remove a peer entirely
          t.RemoveValue(v);
          std::erase_if(model, [&](auto& e) { return e.second == v; });
          break;
        }
        case 1:
        case 2: {  // remove an existing prefix
          if (model.empty()) break;
          auto victim = model[rng() % model.size()];
          // The victim comes from the model, so the table must hold it with that owner and Remove
          // must answer true.
          EXPECT_TRUE(t.Remove(victim.first, victim.second));
          // Each prefix appears at most once in the model, so erasing by prefix alone removes
          // exactly the victim.
          std::erase_if(model, [&](auto& e) { return e.first == victim.first; });
          break;
        }
        default:
          t.Insert(p, v);
          model_put(p, v);
      }
      ASSERT_EQ(t.size(), model.size());
      for (int q = 0; q < 20; ++q) {
        base::IpAddr a = random_addr(rng() % 2);
        ASSERT_EQ(t.Lookup(a), model_lookup(a)) << a.String();
      }
      // Addresses inside known prefixes hit the interesting paths.
      if (!model.empty()) {
        base::IpAddr a = model[rng() % model.size()].first.addr;
        // XOR with 0, 1 or 2 changes at most the two lowest bits of the last byte. The address
        // stays inside or right next to a stored prefix.
        a.bytes[a.Size() - 1] ^= static_cast<uint8_t>(rng() % 3);
        ASSERT_EQ(t.Lookup(a), model_lookup(a)) << a.String();
      }
    }
    // Each peer's own list: exactly its prefixes, IPv4 first, in address order.
    for (auto& p : peers) {
      std::vector<std::string> expect, listed;
      std::vector<base::IpPrefix> own;
      for (auto& [mp, mv] : model)
        if (mv == &p) own.push_back(mp);
      // The sort key puts address length first, so the 4-byte IPv4 prefixes precede the 16-byte
      // IPv6 ones. That is the order PrefixesOf must match.
      std::sort(own.begin(), own.end(), [](const base::IpPrefix& a, const base::IpPrefix& b) {
        return std::tie(a.addr.len, a.addr.bytes, a.bits) < std::tie(b.addr.len, b.addr.bytes, b.bits);
      });
      for (const auto& x : own) expect.push_back(x.String());
      for (const auto& x : t.PrefixesOf(&p)) listed.push_back(x.String());
      EXPECT_EQ(listed, expect);
    }
  }
}

}  // namespace
}  // namespace device
