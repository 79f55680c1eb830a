// Cryptokey routing table: longest-prefix match from IP addresses to values (peers), one
// path-compressed binary trie per address family. The nodes of each value are also linked in a
// list of their own, so that listing or removing one value's prefixes costs what that value has,
// not the size of the table. Not synchronised; the owner locks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>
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
    const bool v4 = prefix.addr.Is4();
    std::unique_ptr<Node>* slot = &root;
    while (*slot) {
      Node* n = slot->get();
      int common = CommonBits(n->key, key, maxbits);
      if (common > n->cidr) common = n->cidr;
      if (common > cidr) common = cidr;
      if (common == n->cidr && n->cidr == cidr) {
        V* old = n->value;
        if (old == value) return old;
        if (old) Unlink(n);
        else ++count_;
        n->value = value;
        Link(n);
        return old;
      }
      if (common == n->cidr) {
        slot = &n->child[Bit(key, n->cidr)];
        continue;
      }
      auto fresh = NewNode(key, cidr, v4, value);
      Link(fresh.get());
      ++count_;
      if (common == cidr) {
        int b = Bit(n->key, cidr);
        fresh->child[b] = std::move(*slot);
        *slot = std::move(fresh);
        return nullptr;
      }
      auto mid = NewNode(key, common, v4, nullptr);
      int nb = Bit(n->key, common);
      mid->child[nb] = std::move(*slot);
      mid->child[1 - nb] = std::move(fresh);
      *slot = std::move(mid);
      return nullptr;
    }
    *slot = NewNode(key, cidr, v4, value);
    Link(slot->get());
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
    std::vector<base::IpPrefix> prefixes = PrefixesOf(value);
    for (const auto& p : prefixes) Remove(p, value);
    return prefixes.size();
  }

  // Every prefix that maps to `value`, IPv4 first, in address order (shorter first where equal).
  std::vector<base::IpPrefix> PrefixesOf(V* value) const {
    std::vector<base::IpPrefix> out;
    auto it = lists_.find(value);
    if (it == lists_.end()) return out;
    for (const Node* n = it->second; n; n = n->value_next)
      out.push_back(base::IpPrefix{n->v4 ? base::IpAddr::V4(n->key) : base::IpAddr::V6(n->key),
                                   static_cast<uint8_t>(n->cidr)});
    std::sort(out.begin(), out.end(), [](const base::IpPrefix& a, const base::IpPrefix& b) {
      if (a.addr.len != b.addr.len) return a.addr.len < b.addr.len;
      if (int c = std::memcmp(a.addr.bytes.data(), b.addr.bytes.data(), a.addr.len)) return c < 0;
      return a.bits < b.bits;
    });
    return out;
  }

  size_t size() const { return count_; }
  void Clear() {
    v4_.reset();
    v6_.reset();
    lists_.clear();
    count_ = 0;
  }

 private:
  struct Node {
    uint8_t key[16];
    uint8_t cidr;
    bool v4;
    V* value;
    Node* value_prev;  // the list of the nodes of `value` (both null when it has none)
    Node* value_next;
    std::unique_ptr<Node> child[2];
  };

  static std::unique_ptr<Node> NewNode(const uint8_t* key, int cidr, bool v4, V* value) {
    auto n = std::make_unique<Node>();
    std::memset(n->key, 0, sizeof(n->key));
    for (int i = 0; i < (cidr + 7) / 8; ++i) n->key[i] = key[i];
    if (cidr % 8) n->key[cidr / 8] &= static_cast<uint8_t>(0xff << (8 - cidr % 8));
    n->cidr = static_cast<uint8_t>(cidr);
    n->v4 = v4;
    n->value = value;
    n->value_prev = n->value_next = nullptr;
    return n;
  }

  // Puts a node with a value at the head of its value's list.
  void Link(Node* n) {
    Node*& head = lists_[n->value];
    n->value_prev = nullptr;
    n->value_next = head;
    if (head) head->value_prev = n;
    head = n;
  }

  // Takes a node out of its value's list (before its value changes).
  void Unlink(Node* n) {
    if (n->value_prev) {
      n->value_prev->value_next = n->value_next;
    } else if (n->value_next) {
      lists_[n->value] = n->value_next;
    } else {
      lists_.erase(n->value);
    }
    if (n->value_next) n->value_next->value_prev = n->value_prev;
    n->value_prev = n->value_next = nullptr;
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
        Unlink(n);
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

  std::unique_ptr<Node> v4_, v6_;
  std::unordered_map<V*, Node*> lists_;  // the head of each value's list
  size_t count_ = 0;
};

}  // namespace device
