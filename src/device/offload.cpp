/*
 * Internet checksum arithmetic and the two TUN offload paths built on it. PlanGso checks an
 * outgoing super-packet, then BuildSegment copies out each segment with its own headers and
 * complete checksums, while FinishChecksum completes a lone partial checksum. Coalescer::Plan
 * groups incoming TCP packets parsed by ParseTcp into units: it links each unit's packets through
 * next_, lists them in members_ and rewrites the head of every multi-packet unit. Sum picks an
 * AVX2 or a scalar loop, and Fold reduces their shared 64-bit total.
 */
#include "device/offload.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace device::offload {

namespace {

constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
constexpr uint8_t kTcpFin = 0x01, kTcpPsh = 0x08, kTcpAck = 0x10, kTcpCwr = 0x80;
constexpr size_t kIpv6HeaderLen = 40;
constexpr size_t kUdpHeaderLen = 8;
constexpr size_t kTcpChecksumOffset = 16;
constexpr size_t kUdpChecksumOffset = 6;

// Network (big-endian) order for lengths, identification and sequence numbers; checksum fields go
// through StoreSum instead.
uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint32_t Load32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void Store32(uint8_t* p, uint32_t v) {
  Store16(p, static_cast<uint16_t>(v >> 16));
  Store16(p + 2, static_cast<uint16_t>(v));
}
// Checksum fields hold the folded sum in the same (native) word order Sum reads.
void StoreSum(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// The field is zeroed before summing so the stored value covers the header as if it were zero;
// ip_len includes any IPv4 options.
void Ipv4HeaderChecksum(uint8_t* ip, size_t ip_len) {
  ip[10] = ip[11] = 0;
  StoreSum(ip + 10, static_cast<uint16_t>(~Fold(Sum(ip, ip_len))));
}

// Adds native 32-bit words in four independent accumulators; the ones'-complement sum does not
// depend on byte order, so the folded value is right once StoreSum writes it natively.
uint64_t SumScalar(const uint8_t* p, size_t n, uint64_t acc) {
  uint64_t a1 = 0, a2 = 0, a3 = 0;
  while (n >= 16) {
    uint32_t w[4];
    std::memcpy(w, p, 16);
    acc += w[0];
    a1 += w[1];
    a2 += w[2];
    a3 += w[3];
    p += 16;
    n -= 16;
  }
  while (n >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    acc += w;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    acc += w;
    p += 2;
    n -= 2;
  }
  // A trailing odd byte is summed as the first byte of a native 16-bit word whose second byte is
  // zero.
  if (n) {
    uint16_t w = 0;
    std::memcpy(&w, p, 1);
    acc += w;
  }
  // Each lane holds at most 2^32 words of 32 bits: the total cannot wrap for packet sizes.
  return acc + a1 + a2 + a3;
}

#if defined(__x86_64__)
// The same sum 64 bytes a step: 32-bit words widened into 64-bit lanes (about four times the
// scalar loop's speed on a full-size segment; checksums were 3 % of the busiest threads' time).
__attribute__((target("avx2"))) uint64_t SumAvx2(const uint8_t* p, size_t n, uint64_t acc) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i s0 = zero, s1 = zero, s2 = zero, s3 = zero;
  // Unpacking against zero interleaves each 32-bit word with a zero word, so every word lands in a
  // 64-bit lane; which lane does not matter for a sum.
  while (n >= 64) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    s0 = _mm256_add_epi64(s0, _mm256_unpacklo_epi32(v, zero));
    s1 = _mm256_add_epi64(s1, _mm256_unpackhi_epi32(v, zero));
    s2 = _mm256_add_epi64(s2, _mm256_unpacklo_epi32(w, zero));
    s3 = _mm256_add_epi64(s3, _mm256_unpackhi_epi32(w, zero));
    p += 64;
    n -= 64;
  }
  uint64_t lanes[4];
  // The four vectors are added into one and its four 64-bit lanes into acc; the remaining 0 to 63
  // bytes go through the scalar loop.
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi64(_mm256_add_epi64(s0, s1), _mm256_add_epi64(s2, s3)));
  return SumScalar(p, n, acc + lanes[0] + lanes[1] + lanes[2] + lanes[3]);
}

bool HaveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

}  // namespace

uint64_t Sum(const uint8_t* p, size_t n, uint64_t acc) {
#if defined(__x86_64__)
  // Only buffers of 128 bytes or more on AVX2 CPUs take the vector loop; both loops add the same
  // 32-bit words, so the 64-bit total is identical.
  if (n >= 128 && HaveAvx2()) return SumAvx2(p, n, acc);
#endif
  return SumScalar(p, n, acc);
}

uint16_t Fold(uint64_t acc) {
  // End-around carry: each step adds the high part back into the low part, first at 32 and then at
  // 16 bits; for example 0x10002 becomes 0x0003.
  acc = (acc & 0xffffffff) + (acc >> 32);
  acc = (acc & 0xffffffff) + (acc >> 32);
  acc = (acc & 0xffff) + (acc >> 16);
  acc = (acc & 0xffff) + (acc >> 16);
  acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(acc);
}

uint64_t PseudoHeaderSum(const uint8_t* src, const uint8_t* dst, size_t addr_len, uint8_t proto, size_t l4_len) {
  uint64_t acc = Sum(src, addr_len);
  acc = Sum(dst, addr_len, acc);
  // Every piece here has even length, so the pseudo-header can be summed in parts: addresses
  // first, then the zero, protocol and 16-bit length of the IPv4 form.
  uint8_t tail[4] = {0, proto, static_cast<uint8_t>(l4_len >> 8), static_cast<uint8_t>(l4_len)};
  if (addr_len == 16) {
    // IPv6: 32-bit length, three zero bytes and the next header.
    uint8_t t6[8] = {static_cast<uint8_t>(l4_len >> 24), static_cast<uint8_t>(l4_len >> 16), static_cast<uint8_t>(l4_len >> 8),
                     static_cast<uint8_t>(l4_len), 0, 0, 0, proto};
    return Sum(t6, sizeof(t6), acc);
  }
  return Sum(tail, sizeof(tail), acc);
}

bool PlanGso(const VirtioNetHdr& hdr, const uint8_t* pkt, size_t len, GsoPlan& plan) {
  // The ECN bit is masked off so ECN-marked TCP super-packets are planned like plain ones.
  uint8_t type = hdr.gso_type & static_cast<uint8_t>(~kGsoEcn);
  plan = GsoPlan{};
  uint8_t proto;
  if (len < 20) return false;
  int version = pkt[0] >> 4;
  if (version == 4) {
    plan.ip_len = static_cast<size_t>(pkt[0] & 0x0f) * 4;
    if (plan.ip_len < 20 || plan.ip_len > len) return false;
    proto = pkt[9];
  } else if (version == 6) {
    if (len < kIpv6HeaderLen) return false;
    plan.ipv6 = true;
    plan.ip_len = kIpv6HeaderLen;
    proto = pkt[6];  // extension headers are not cut
  } else {
    return false;
  }
  if (type == kGsoTcpV4 || type == kGsoTcpV6) {
    if ((type == kGsoTcpV4) == plan.ipv6 || proto != kProtoTcp) return false;
    if (plan.ip_len + 20 > len) return false;
    size_t th = static_cast<size_t>(pkt[plan.ip_len + 12] >> 4) * 4;
    if (th < 20) return false;
    plan.hdrs_len = plan.ip_len + th;
  } else if (type == kGsoUdpL4) {
    if (proto != kProtoUdp) return false;
    plan.tcp = false;
    plan.hdrs_len = plan.ip_len + kUdpHeaderLen;
  } else {
    return false;
  }
  if (plan.hdrs_len > len || hdr.gso_size == 0) return false;
  // With NEEDS_CSUM the partial sum must start at the L4 header.
  if ((hdr.flags & kFlagNeedsCsum) && hdr.csum_start != plan.ip_len) return false;
  plan.gso_size = hdr.gso_size;
  plan.payload = len - plan.hdrs_len;
  // Rounds up: a payload of 3000 with gso_size 1400 gives 3 segments of 1400, 1400 and 200 bytes;
  // an empty payload still gives 1.
  plan.count = std::max<size_t>(1, (plan.payload + plan.gso_size - 1) / plan.gso_size);
  return true;
}

size_t BuildSegment(const GsoPlan& plan, const uint8_t* pkt, size_t seg, uint8_t* out) {
  size_t off = seg * plan.gso_size;
  // The last segment takes what remains; a seg at or past count copies no payload because off is
  // clamped to the payload size.
  size_t n = std::min(plan.gso_size, plan.payload - std::min(off, plan.payload));
  std::memcpy(out, pkt, plan.hdrs_len);
  std::memcpy(out + plan.hdrs_len, pkt + plan.hdrs_len + off, n);
  size_t total = plan.hdrs_len + n;
  const uint8_t *src, *dst;
  size_t addr_len;
  if (plan.ipv6) {
    Store16(out + 4, static_cast<uint16_t>(total - kIpv6HeaderLen));
    src = out + 8;
    dst = out + 24;
    addr_len = 16;
  } else {
    Store16(out + 2, static_cast<uint16_t>(total));
    Store16(out + 4, static_cast<uint16_t>(Load16(pkt + 4) + seg));
    Ipv4HeaderChecksum(out, plan.ip_len);
    src = out + 12;
    dst = out + 16;
    addr_len = 4;
  }
  uint8_t* l4 = out + plan.ip_len;
  size_t l4_len = total - plan.ip_len;
  if (plan.tcp) {
    Store32(l4 + 4, Load32(pkt + plan.ip_len + 4) + static_cast<uint32_t>(off));
    // FIN and PSH stay only on the last segment, CWR only on the first.
    if (seg + 1 < plan.count) l4[13] &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
    if (seg > 0) l4[13] &= static_cast<uint8_t>(~kTcpCwr);
    // The incoming field holds a partial sum; zeroing it lets the full checksum be computed over
    // the segment from scratch.
    l4[kTcpChecksumOffset] = l4[kTcpChecksumOffset + 1] = 0;
    uint64_t acc = PseudoHeaderSum(src, dst, addr_len, kProtoTcp, l4_len);
    StoreSum(l4 + kTcpChecksumOffset, static_cast<uint16_t>(~Fold(Sum(l4, l4_len, acc))));
  } else {
    Store16(l4 + 4, static_cast<uint16_t>(l4_len));
    l4[kUdpChecksumOffset] = l4[kUdpChecksumOffset + 1] = 0;
    uint64_t acc = PseudoHeaderSum(src, dst, addr_len, kProtoUdp, l4_len);
    uint16_t c = static_cast<uint16_t>(~Fold(Sum(l4, l4_len, acc)));
    StoreSum(l4 + kUdpChecksumOffset, c == 0 ? 0xffff : c);
  }
  return total;
}

bool FinishChecksum(const VirtioNetHdr& hdr, uint8_t* pkt, size_t len) {
  // The field already holds the pseudo-header sum, so summing from csum_start to the end with it
  // included and inverting gives the complete checksum; the start and both field bytes must lie
  // within len.
  size_t start = hdr.csum_start, field = size_t(hdr.csum_start) + hdr.csum_offset;
  if (start >= len || field + 2 > len) return false;
  uint16_t c = static_cast<uint16_t>(~Fold(Sum(pkt + start, len - start)));
  // A UDP checksum of zero means "none"; the all-ones form says the same sum.
  if (hdr.csum_offset == kUdpChecksumOffset && c == 0) c = 0xffff;
  StoreSum(pkt + field, c);
  return true;
}

// Coalescer.

TcpView ParseTcp(const uint8_t* p, size_t len) {
  TcpView v;
  // Each failed check returns the view with ok false. The IPv4 total length and IPv6 payload
  // length must match len exactly, so trailing padding makes a packet unparseable.
  if (len < 20) return v;
  int version = p[0] >> 4;
  if (version == 4) {
    v.ip_len = static_cast<size_t>(p[0] & 0x0f) * 4;
    if (p[9] != kProtoTcp || v.ip_len < 20 || Load16(p + 2) != len) return v;
    // 0x3fff covers the more-fragments bit and the 13-bit offset; only unfragmented IPv4 without
    // options may join.
    bool fragment = (Load16(p + 6) & 0x3fff) != 0;  // MF or an offset
    v.joinable = v.ip_len == 20 && !fragment;
  } else if (version == 6) {
    if (len < kIpv6HeaderLen || p[6] != kProtoTcp || size_t(Load16(p + 4)) + kIpv6HeaderLen != len) return v;
    v.ipv6 = true;
    v.ip_len = kIpv6HeaderLen;
    v.joinable = true;
  } else {
    return v;
  }
  if (v.ip_len + 20 > len) return v;
  const uint8_t* th = p + v.ip_len;
  v.th_len = static_cast<size_t>(th[12] >> 4) * 4;
  if (v.th_len < 20 || v.ip_len + v.th_len > len) return v;
  v.ok = true;
  v.payload = len - v.ip_len - v.th_len;
  v.seq = Load32(th + 4);
  v.flags = th[13];
  // Only flags exactly ACK or ACK|PSH with a payload may join: SYN, FIN, RST, URG, ECE or CWR keep
  // a packet alone.
  v.joinable = v.joinable && v.payload > 0 && (v.flags == kTcpAck || v.flags == (kTcpAck | kTcpPsh));
  return v;
}

namespace {

// Same flow: addresses and ports.
bool SameFlow(const uint8_t* a, const uint8_t* b, const TcpView& va, const TcpView& vb) {
  // Compares addresses and ports in one direction; the IPv6 ports at offset 40 rely on ParseTcp
  // accepting no extension headers.
  if (va.ipv6 != vb.ipv6) return false;
  if (va.ipv6) return std::memcmp(a + 8, b + 8, 32) == 0 && std::memcmp(a + 40, b + 40, 4) == 0;
  return std::memcmp(a + 12, b + 12, 8) == 0 && std::memcmp(a + va.ip_len, b + vb.ip_len, 4) == 0;
}

bool VerifyTcp(const uint8_t* p, const TcpView& v, size_t len) {
  const uint8_t* src = v.ipv6 ? p + 8 : p + 12;
  const uint8_t* dst = v.ipv6 ? p + 24 : p + 16;
  size_t l4_len = len - v.ip_len;
  uint64_t acc = PseudoHeaderSum(src, dst, v.ipv6 ? 16 : 4, kProtoTcp, l4_len);
  return Fold(Sum(p + v.ip_len, l4_len, acc)) == 0xffff;
}

}  // namespace

void Coalescer::Plan(std::span<Packet> pkts, bool verify) {
  // Vectors keep their capacity; next_ starts at UINT32_MAX everywhere, which ends each unit's
  // chain.
  units_.clear();
  members_.clear();
  flows_.clear();
  next_.assign(pkts.size(), UINT32_MAX);
  unit_first_.clear();
  for (uint32_t i = 0; i < pkts.size(); ++i) {
    const uint8_t* p = pkts[i].data();
    size_t len = pkts[i].len;
    TcpView v = ParseTcp(p, len);
    if (v.joinable && verify && !VerifyTcp(p, v, len)) v.joinable = false;
    Flow* f = nullptr;
    if (v.ok) {
      for (auto& fl : flows_) {
        if (SameFlow(pkts[fl.first].data(), p, fl.head, v)) {
          f = &fl;
          break;
        }
      }
    }
    if (f && f->open && v.joinable) {
      const uint8_t* h = pkts[f->first].data();
      const TcpView& hv = f->head;
      // The head's IP header stands for every member, so these must match: IPv6 version, traffic
      // class, flow label and hop limit; IPv4 TOS, TTL and the DF bit.
      bool same_ip = hv.ipv6 ? std::memcmp(h, p, 4) == 0 && h[7] == p[7]                      // class, label, hops
                             : h[1] == p[1] && h[8] == p[8] && ((h[6] ^ p[6]) & 0x40) == 0;  // TOS, TTL, DF
      const uint8_t* ht = h + hv.ip_len;
      const uint8_t* pt = p + v.ip_len;
      bool same_tcp = v.th_len == hv.th_len && std::memcmp(ht + 8, pt + 8, 4) == 0 &&  // ack
                      std::memcmp(ht + 14, pt + 14, 2) == 0 &&                           // window
                      std::memcmp(ht + 20, pt + 20, v.th_len - 20) == 0;                 // options
      // A segment joins only in sequence, no larger than the head's payload, and within kMaxSize
      // and kMaxSegments.
      if (same_ip && same_tcp && v.seq == f->next_seq && v.payload <= hv.payload && f->total + v.payload <= kMaxSize &&
          units_[f->unit].count < kMaxSegments) {
        next_[f->last] = i;
        f->last = i;
        units_[f->unit].count++;
        f->next_seq = v.seq + static_cast<uint32_t>(v.payload);
        f->total += v.payload;
        // A shorter segment or PSH closes the unit, so only its last member can be shorter than
        // the head.
        if (v.payload < hv.payload || (v.flags & kTcpPsh)) f->open = false;
        continue;
      }
    }
    if (f) f->open = false;  // a packet of the flow that does not join ends its unit
    uint32_t u = static_cast<uint32_t>(units_.size());
    units_.push_back(Unit{});
    units_.back().count = 1;
    unit_first_.push_back(i);
    if (v.ok) {
      // An entry is created only when none matched, so f never points into a reallocated flows_; a
      // matched entry is reused for the new unit.
      if (!f) f = &flows_.emplace_back();
      f->unit = u;
      f->first = f->last = i;
      f->head = v;
      f->open = v.joinable && !(v.flags & kTcpPsh);
      f->next_seq = v.seq + static_cast<uint32_t>(v.payload);
      f->total = len;
    }
  }
  // Member lists in unit order, and the headers of joined units.
  for (uint32_t u = 0; u < units_.size(); ++u) {
    Unit& unit = units_[u];
    unit.members = static_cast<uint32_t>(members_.size());
    uint32_t first = unit_first_[u];
    for (uint32_t i = first; i != UINT32_MAX; i = next_[i]) members_.push_back(i);
    if (unit.count < 2) continue;
    uint8_t* p = pkts[first].data();
    // The head is parsed again; total becomes headers plus every member's payload, e.g. a 52-byte
    // IPv4/TCP header with payloads 1448, 1448 and 500 gives 3448.
    TcpView v = ParseTcp(p, pkts[first].len);
    size_t total = v.ip_len + v.th_len;
    bool push = false;
    for (uint32_t k = unit.members; k < unit.members + unit.count; ++k) {
      const Packet& m = pkts[members_[k]];
      total += m.len - v.ip_len - v.th_len;
      // The super-packet carries the head's header, so it takes PSH from the last member; a head
      // that had PSH would never have taken followers.
      if (k + 1 == unit.members + unit.count) push = (m.data()[v.ip_len + 13] & kTcpPsh) != 0;
    }
    size_t l4_len = total - v.ip_len;
    const uint8_t *src, *dst;
    if (v.ipv6) {
      Store16(p + 4, static_cast<uint16_t>(l4_len));
      src = p + 8;
      dst = p + 24;
    } else {
      Store16(p + 2, static_cast<uint16_t>(total));
      Ipv4HeaderChecksum(p, v.ip_len);
      src = p + 12;
      dst = p + 16;
    }
    uint8_t* th = p + v.ip_len;
    if (push) th[13] |= kTcpPsh;
    // Per the NEEDS_CSUM rule the field gets the folded, not inverted, pseudo-header sum for the
    // new length; the rest is summed from csum_start.
    StoreSum(th + kTcpChecksumOffset, Fold(PseudoHeaderSum(src, dst, v.ipv6 ? 16 : 4, kProtoTcp, l4_len)));
    unit.hdr.flags = kFlagNeedsCsum;
    unit.hdr.gso_type = v.ipv6 ? kGsoTcpV6 : kGsoTcpV4;
    unit.hdr.hdr_len = static_cast<uint16_t>(v.ip_len + v.th_len);
    unit.hdr.gso_size = static_cast<uint16_t>(v.payload);
    unit.hdr.csum_start = static_cast<uint16_t>(v.ip_len);
    unit.hdr.csum_offset = kTcpChecksumOffset;
  }
}

}  // namespace device::offload
