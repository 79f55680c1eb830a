// Cryptokey routing table: longest-prefix match from IP addresses to values (peers), one
// path-compressed binary trie per address family. Not synchronised; the owner locks.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "base/ip.h"
#include "device/endpoint.h"

namespace device {

template <class V>
class PrefixTable {
 public:
  PrefixTable() = default;
  PrefixTable(const PrefixTable&) = delete;
  PrefixTable& operator=(const PrefixTable&) = delete;

  // Maps `prefix` to `value`, replacing the previous value of the same prefix. Answers the previous
  // value (nullptr when the prefix was new).
  V* Insert(const base::IpPrefix& prefix, V* value) {
    auto& root = RootFor(prefix.addr);
    const uint8_t* key = prefix.addr.bytes.data();
    int cidr = prefix.bits;
    int maxbits = prefix.addr.BitLen();
    std::unique_ptr<Node>* slot = &root;
    while (*slot) {
      Node* n = slot->get();
      int common = CommonBits(n->key, key, maxbits);
      if (common > n->cidr) common = n->cidr;
      if (common > cidr) common = cidr;
      if (common == n->cidr && n->cidr == cidr) {
        V* old = n->value;
        n->value = value;
        if (!old) ++count_;
        return old;
      }
      if (common == n->cidr) {
        slot = &n->child[Bit(key, n->cidr)];
        continue;
      }
      auto fresh = NewNode(key, cidr, value);
      ++count_;
      if (common == cidr) {
        int b = Bit(n->key, cidr);
        fresh->child[b] = std::move(*slot);
        *slot = std::move(fresh);
        return nullptr;
      }
      auto mid = NewNode(key, common, nullptr);
      int nb = Bit(n->key, common);
      mid->child[nb] = std::move(*slot);
      mid->child[1 - nb] = std::move(fresh);
      *slot = std::move(mid);
      return nullptr;
    }
    *slot = NewNode(key, cidr, value);
    ++count_;
    return nullptr;
  }

  // The value of the longest prefix that contains `addr`, or nullptr. `addr` holds 4 or 16 bytes.
  V* Lookup(Family family, const uint8_t* addr) const {
    const Node* n = (family == Family::kV4 ? v4_ : v6_).get();
    int maxbits = family == Family::kV4 ? 32 : 128;
    V* best = nullptr;
    while (n) {
      if (CommonBits(n->key, addr, n->cidr) < n->cidr) break;
      if (n->value) best = n->value;
      if (n->cidr == maxbits) break;
      n = n->child[Bit(addr, n->cidr)].get();
    }
    return best;
  }
  V* Lookup(const base::IpAddr& a) const { return Lookup(a.Is4() ? Family::kV4 : Family::kV6, a.bytes.data()); }

  // Removes the exact prefix when it maps to `value` (any value when nullptr); true when removed.
  bool Remove(const base::IpPrefix& prefix, V* value = nullptr) {
    auto& root = RootFor(prefix.addr);
    bool removed = false;
    RemoveAt(root, prefix.addr.bytes.data(), prefix.bits, prefix.addr.BitLen(), value, removed);
    return removed;
  }

  // Removes every prefix that maps to `value`; answers how many.
  size_t RemoveValue(V* value) {
    size_t n = 0;
    Sweep(v4_, value, n);
    Sweep(v6_, value, n);
    count_ -= n;
    return n;
  }

  // Every prefix that maps to `value`, IPv4 first, in address order.
  std::vector<base::IpPrefix> PrefixesOf(V* value) const {
    std::vector<base::IpPrefix> out;
    Walk(v4_.get(), Family::kV4, [&](const base::IpPrefix& p, V* v) {
      if (v == value) out.push_back(p);
    });
    Walk(v6_.get(), Family::kV6, [&](const base::IpPrefix& p, V* v) {
      if (v == value) out.push_back(p);
    });
    return out;
  }

  void ForEach(const std::function<void(const base::IpPrefix&, V*)>& fn) const {
    Walk(v4_.get(), Family::kV4, fn);
    Walk(v6_.get(), Family::kV6, fn);
  }

  size_t size() const { return count_; }
  void Clear() {
    v4_.reset();
    v6_.reset();
    count_ = 0;
  }

 private:
  struct Node {
    uint8_t key[16];
    int cidr;
    V* value;
    std::unique_ptr<Node> child[2];
  };

  static std::unique_ptr<Node> NewNode(const uint8_t* key, int cidr, V* value) {
    auto n = std::make_unique<Node>();
    std::memset(n->key, 0, sizeof(n->key));
    for (int i = 0; i < (cidr + 7) / 8; ++i) n->key[i] = key[i];
    if (cidr % 8) n->key[cidr / 8] &= static_cast<uint8_t>(0xff << (8 - cidr % 8));
    n->cidr = cidr;
    n->value = value;
    return n;
  }

  static int Bit(const uint8_t* key, int index) { return (key[index / 8] >> (7 - index % 8)) & 1; }

  // Number of leading bits that agree, at most `limit`.
  static int CommonBits(const uint8_t* a, const uint8_t* b, int limit) {
    int bits = 0;
    for (int i = 0; bits < limit; ++i) {
      uint8_t x = a[i] ^ b[i];
      if (x) {
        bits += __builtin_clz(static_cast<unsigned>(x)) - 24;
        break;
      }
      bits += 8;
    }
    return bits < limit ? bits : limit;
  }

  std::unique_ptr<Node>& RootFor(const base::IpAddr& a) { return a.Is4() ? v4_ : v6_; }

  // Drops a valueless node with fewer than two children, splicing in its only child.
  static void Compact(std::unique_ptr<Node>& slot) {
    Node* n = slot.get();
    if (!n || n->value) return;
    if (n->child[0] && n->child[1]) return;
    std::unique_ptr<Node> only = std::move(n->child[n->child[0] ? 0 : 1]);
    slot = std::move(only);
  }

  void RemoveAt(std::unique_ptr<Node>& slot, const uint8_t* key, int cidr, int maxbits, V* value, bool& removed) {
    Node* n = slot.get();
    if (!n || n->cidr > cidr || CommonBits(n->key, key, n->cidr) < n->cidr) return;
    if (n->cidr == cidr) {
      if (n->value && (!value || n->value == value)) {
        n->value = nullptr;
        --count_;
        removed = true;
        Compact(slot);
      }
      return;
    }
    if (n->cidr >= maxbits) return;
    RemoveAt(n->child[Bit(key, n->cidr)], key, cidr, maxbits, value, removed);
    Compact(slot);
  }

  static void Sweep(std::unique_ptr<Node>& slot, V* value, size_t& n) {
    Node* node = slot.get();
    if (!node) return;
    Sweep(node->child[0], value, n);
    Sweep(node->child[1], value, n);
    if (node->value == value) {
      node->value = nullptr;
      ++n;
    }
    Compact(slot);
  }

  static void Walk(const Node* n, Family f, const std::function<void(const base::IpPrefix&, V*)>& fn) {
    if (!n) return;
    if (n->value) {
      base::IpPrefix p{f == Family::kV4 ? base::IpAddr::V4(n->key) : base::IpAddr::V6(n->key),
                       static_cast<uint8_t>(n->cidr)};
      fn(p, n->value);
    }
    Walk(n->child[0].get(), f, fn);
    Walk(n->child[1].get(), f, fn);
  }

  std::unique_ptr<Node> v4_, v6_;
  size_t count_ = 0;
};

}  // namespace device
