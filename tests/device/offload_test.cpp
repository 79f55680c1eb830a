// The TUN offloads: checksums against a plain RFC 1071 sum, super-packets cut as the kernel would
// hand them over, and segments joined back.
#include "device/offload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace device::offload {
namespace {

using Bytes = std::vector<uint8_t>;

// RFC 1071 over big-endian 16-bit words; answers the checksum as it goes on the wire.
uint16_t Rfc1071(const Bytes& data) {
  // Words are read high byte first, so the result is in wire order on any host; 65535 bytes give
  // at most 32768 words of 0xffff, which the 32-bit sum holds without wrapping before the fold.
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < data.size(); i += 2) sum += uint32_t(data[i]) << 8 | data[i + 1];
  // An odd trailing byte is padded with a zero low byte: a lone 0x12 adds 0x1200.
  if (data.size() % 2) sum += uint32_t(data.back()) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // Summing data that already contains its correct checksum folds to 0xffff, so this answers 0,
  // which ChecksumsValid relies on.
  return static_cast<uint16_t>(~sum);
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint32_t Get32(const uint8_t* p) { return uint32_t(Get16(p)) << 16 | Get16(p + 2); }
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}

// Describes the layout the helpers build and parse: IP version, TCP or UDP, and TCP option length.
struct Shape {
  bool ipv6 = false;
  bool tcp = true;
  size_t options = 0;  // TCP option bytes (a multiple of 4)
};

// IPv4 headers are built without options, so they are always 20 bytes; IPv6 fixed headers are 40.
size_t IpLen(const Shape& s) { return s.ipv6 ? 40 : 20; }
size_t L4HdrLen(const Shape& s) { return s.tcp ? 20 + s.options : 8; }

// The pseudo-header (RFC 793 / RFC 8200) followed by the L4 bytes, for the reference sum.
Bytes PseudoAndL4(const Bytes& pkt, const Shape& s) {
  Bytes out;
  size_t ip = IpLen(s);
  // The L4 length covers the L4 header and payload, everything after the IP header.
  size_t l4 = pkt.size() - ip;
  if (s.ipv6) {
    // IPv6 pseudo-header: the 32 bytes of source and destination address, a 32-bit length, three
    // zero bytes and next header 6 or 17.
    out.insert(out.end(), pkt.begin() + 8, pkt.begin() + 40);
    out.insert(out.end(), {uint8_t(l4 >> 24), uint8_t(l4 >> 16), uint8_t(l4 >> 8), uint8_t(l4), 0, 0, 0, s.tcp ? uint8_t(6) : uint8_t(17)});
  } else {
    // IPv4 pseudo-header: source and destination addresses, a zero byte, the protocol and a 16-bit
    // length.
    out.insert(out.end(), pkt.begin() + 12, pkt.begin() + 20);
    out.insert(out.end(), {0, s.tcp ? uint8_t(6) : uint8_t(17), uint8_t(l4 >> 8), uint8_t(l4)});
  }
  // The L4 bytes are appended as they stand, checksum field included, so one function serves both
  // computing and verifying.
  out.insert(out.end(), pkt.begin() + static_cast<long>(ip), pkt.end());
  return out;
}

// A packet as it stands on the wire: complete checksums.
Bytes Packet(const Shape& s, const Bytes& payload, uint32_t seq, uint8_t flags, uint16_t id = 0x1234, uint8_t ttl = 64,
             uint16_t sport = 40000) {
  size_t ip = IpLen(s), l4h = L4HdrLen(s);
  // Zero-filled, so every checksum field is zero while its sum is taken.
  Bytes p(ip + l4h + payload.size(), 0);
  if (s.ipv6) {
    p[0] = 0x60;
    // IPv6 payload length excludes the 40-byte fixed header.
    Put16(&p[4], static_cast<uint16_t>(l4h + payload.size()));
    p[6] = s.tcp ? 6 : 17;
    p[7] = ttl;
    // Source fd00::1 and destination fd00::2, the addresses the device pair allows.
    p[8] = 0xfd;
    p[23] = 1;
    p[24] = 0xfd;
    p[39] = 2;
  } else {
    p[0] = 0x45;
    Put16(&p[2], static_cast<uint16_t>(p.size()));
    Put16(&p[4], id);
    p[6] = 0x40;  // DF
    p[8] = ttl;
    p[9] = s.tcp ? 6 : 17;
    p[12] = 10, p[15] = 1, p[16] = 10, p[19] = 2;
    // The header checksum field is still zero here, as the sum requires.
    Put16(&p[10], Rfc1071(Bytes(p.begin(), p.begin() + 20)));
  }
  uint8_t* l4 = &p[ip];
  Put16(l4, sport);
  Put16(l4 + 2, 5201);
  if (s.tcp) {
    Put32(l4 + 4, seq);
    Put32(l4 + 8, 0xabcdef01);
    // Data offset in 32-bit words in the top nibble: 32 header bytes give 8, stored as 0x80.
    l4[12] = static_cast<uint8_t>((l4h / 4) << 4);
    l4[13] = flags;
    Put16(l4 + 14, 512);
    // Each 4-byte option block is three 1 bytes and then its own offset, so the blocks differ from
    // each other.
    for (size_t i = 0; i < s.options; i += 4) l4[20 + i] = 1, l4[21 + i] = 1, l4[22 + i] = 1, l4[23 + i] = static_cast<uint8_t>(i);
  } else {
    // UDP length counts the 8-byte header plus the payload.
    Put16(l4 + 4, static_cast<uint16_t>(l4h + payload.size()));
  }
  std::copy(payload.begin(), payload.end(), p.begin() + static_cast<long>(ip + l4h));
  // Checksum field offset inside the L4 header: 16 for TCP, 6 for UDP.
  size_t field = s.tcp ? 16 : 6;
  uint16_t c = Rfc1071(PseudoAndL4(p, s));
  // For UDP a zero checksum field means none was sent, so a computed 0 goes on the wire as 0xffff.
  if (!s.tcp && c == 0) c = 0xffff;
  Put16(l4 + field, c);
  return p;
}

bool ChecksumsValid(const Bytes& p, const Shape& s) {
  // An IPv4 header holding a correct checksum sums to 0 here.
  if (!s.ipv6 && Rfc1071(Bytes(p.begin(), p.begin() + 20)) != 0) return false;
  return Rfc1071(PseudoAndL4(p, s)) == 0;
}

// What the kernel hands over for `payload` cut at `mss`: one packet, L4 checksum field holding the
// folded pseudo-header sum.
Bytes SuperPacket(const Shape& s, const Bytes& payload, uint8_t flags, VirtioNetHdr& hdr, uint16_t mss) {
  // Every super-packet starts at sequence 1000, which the segment checks count from.
  Bytes p = Packet(s, payload, 1000, flags);
  size_t ip = IpLen(s);
  size_t field = ip + (s.tcp ? 16 : 6);
  Bytes pseudo = PseudoAndL4(p, s);
  // Keeps only the pseudo-header: 40 bytes for IPv6, 12 for IPv4.
  pseudo.resize(s.ipv6 ? 40 : 12);
  // Undoing the final complement leaves the folded, uncomplemented pseudo-header sum that
  // partial-checksum offload expects in the field.
  Put16(&p[field], static_cast<uint16_t>(~Rfc1071(pseudo)));
  hdr = VirtioNetHdr{};
  hdr.flags = kFlagNeedsCsum;
  hdr.gso_type = s.tcp ? (s.ipv6 ? kGsoTcpV6 : kGsoTcpV4) : kGsoUdpL4;
  // hdr_len covers the IP and L4 headers together, which every cut segment repeats.
  hdr.hdr_len = static_cast<uint16_t>(ip + L4HdrLen(s));
  hdr.gso_size = mss;
  hdr.csum_start = static_cast<uint16_t>(ip);
  hdr.csum_offset = s.tcp ? 16 : 6;
  return p;
}

Bytes RandomBytes(size_t n, uint32_t seed) {
  // Seeded, so each run produces the same bytes.
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

TEST(OffloadTest, SumMatchesRfc1071InPiecesAndAnyLength) {
  // Lengths straddle 16- and 64-byte steps, include odd sizes and go up to the largest IP length.
  for (size_t n : {0, 1, 2, 3, 15, 16, 17, 63, 127, 128, 129, 191, 1400, 1401, 1448, 65535}) {
    Bytes b = RandomBytes(n, static_cast<uint32_t>(n));
    // At every alignment (the vector loop takes 64 bytes at a time from anywhere).
    for (size_t shift = 1; shift < 8; ++shift) {
      // Leading zero bytes shift the data's start address by 1 to 7 while the same bytes are
      // summed.
      Bytes moved(shift, 0);
      moved.insert(moved.end(), b.begin(), b.end());
      // The third argument is a starting accumulator; the result must not depend on where the data
      // sits in memory.
      EXPECT_EQ(Fold(Sum(moved.data() + shift, n, 12345)), Fold(Sum(b.data(), n, 12345))) << n << " at +" << shift;
    }
    uint16_t ours = static_cast<uint16_t>(~Fold(Sum(b.data(), b.size())));
    uint8_t wire[2];
    // The complemented sum's bytes in memory, read big-endian, must equal the wire checksum,
    // whatever the host's byte order.
    std::memcpy(wire, &ours, 2);
    EXPECT_EQ(Get16(wire), Rfc1071(b)) << n;
    // Summed in even-sized pieces, the odd rest last.
    size_t cut = (n / 3) & ~size_t{1};
    uint64_t acc = Sum(b.data(), cut);
    acc = Sum(b.data() + cut, n - cut, acc);
    EXPECT_EQ(static_cast<uint16_t>(~Fold(acc)), ours) << n;
  }
  // An all-ones 64-bit accumulator must fold to 0xffff.
  EXPECT_EQ(Fold(0xffffffffffffffffull), 0xffff);
}

struct CutCase {
  const char* name;
  Shape shape;
  size_t payload;
  uint16_t mss;
  uint8_t flags;
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class OffloadCutTest : public ::testing::TestWithParam<CutCase> {};

// The kernel's super-packet is cut into packets with their own lengths, identification, sequence
// numbers, flags and complete checksums; joined again they give the super-packet back.
TEST_P(OffloadCutTest, CutsWithCompleteChecksumsAndJoinsBack) {
  const CutCase& c = GetParam();
  const Shape& s = c.shape;
  Bytes payload = RandomBytes(c.payload, 7);
  VirtioNetHdr hdr;
  Bytes super = SuperPacket(s, payload, c.flags, hdr, c.mss);

  GsoPlan plan;
  ASSERT_TRUE(PlanGso(hdr, super.data(), super.size(), plan));
  // Segment count rounds up: 4000 bytes at 1388 make 3 segments of 1388, 1388 and 1224.
  size_t want = (c.payload + c.mss - 1) / c.mss;
  ASSERT_EQ(plan.count, want);
  size_t ip = IpLen(s), hdrs = ip + L4HdrLen(s);
  Bytes joined;
  std::vector<Bytes> segs;
  for (size_t i = 0; i < plan.count; ++i) {
    Bytes seg(hdrs + c.mss);
    // The buffer has room for a full segment and is then trimmed to the length BuildSegment
    // returns.
    seg.resize(BuildSegment(plan, super.data(), i, seg.data()));
    SCOPED_TRACE(testing::Message() << "segment " << i);
    EXPECT_TRUE(ChecksumsValid(seg, s));
    // Only the last segment may be short; here the second Tcp4 segment keeps the full 1388.
    size_t len = std::min<size_t>(c.mss, c.payload - i * c.mss);
    ASSERT_EQ(seg.size(), hdrs + len);
    if (s.ipv6) {
      EXPECT_EQ(Get16(&seg[4]), seg.size() - 40);
    } else {
      EXPECT_EQ(Get16(&seg[2]), seg.size());
      // The IPv4 identification must rise by one per segment from the super-packet's 0x1234.
      EXPECT_EQ(Get16(&seg[4]), 0x1234 + i);
    }
    if (s.tcp) {
      // Sequence numbers advance by mss: segment 2 of Tcp4 starts at 1000 + 2 * 1388 = 3776.
      EXPECT_EQ(Get32(&seg[ip + 4]), 1000 + i * c.mss);
      uint8_t flags = seg[ip + 13];
      bool last = i + 1 == plan.count;
      // 0x09 covers FIN and PSH; they must appear on the last segment only, and only if the
      // super-packet carried them.
      EXPECT_EQ((flags & 0x09) != 0, last && (c.flags & 0x09));  // FIN, PSH only on the last
      EXPECT_EQ((flags & 0x80) != 0, i == 0 && (c.flags & 0x80));  // CWR only on the first
    } else {
      // Each UDP segment needs its own length field.
      EXPECT_EQ(Get16(&seg[ip + 4]), seg.size() - ip);
    }
    joined.insert(joined.end(), seg.begin() + static_cast<long>(hdrs), seg.end());
    segs.push_back(std::move(seg));
  }
  EXPECT_EQ(joined, payload);
  // Any flag besides ACK (0x10) and PSH (0x08), such as Tcp4FinCwr's 0x91, skips the join check,
  // as do UDP and single-segment cases.
  if (!s.tcp || segs.size() < 2 || (c.flags & ~0x18)) return;  // only ACK/PSH segments are joined

  // Decrypted in a row, the segments are joined into one unit again.
  std::vector<uint8_t> storage(segs.size() * 2048);
  std::vector<device::Packet> pkts;
  for (size_t i = 0; i < segs.size(); ++i) {
    std::memcpy(&storage[i * 2048], segs[i].data(), segs[i].size());
    // Each segment gets its own 2048-byte slot, starting at offset 0.
    pkts.push_back(device::Packet{&storage[i * 2048], 0, segs[i].size()});
  }
  Coalescer co;
  co.Plan(pkts, true);
  ASSERT_EQ(co.Units().size(), 1u);
  const auto& u = co.Units()[0];
  ASSERT_EQ(u.count, segs.size());
  EXPECT_EQ(u.hdr.flags, kFlagNeedsCsum);
  EXPECT_EQ(u.hdr.gso_type, s.ipv6 ? kGsoTcpV6 : kGsoTcpV4);
  EXPECT_EQ(u.hdr.gso_size, c.mss);
  EXPECT_EQ(u.hdr.hdr_len, hdrs);
  EXPECT_EQ(u.hdr.csum_start, ip);
  EXPECT_EQ(u.hdr.csum_offset, 16);
  // The rebuilt unit is the first packet in full followed by the payloads of the other members.
  Bytes rebuilt(pkts[0].data(), pkts[0].data() + pkts[0].len);
  for (uint32_t k = 1; k < u.count; ++k) {
    const auto& p = pkts[co.Members()[u.members + k]];
    rebuilt.insert(rebuilt.end(), p.data() + hdrs, p.data() + p.len);
  }
  // The same bytes as the kernel's super-packet: lengths, flags of the last segment, the IPv4
  // header checksum and the pseudo-header sum in the TCP checksum field.
  Bytes expect = super;
  if (!s.ipv6) {
    // The IPv4 header checksum is zeroed and recomputed, so it is compared as a fresh sum over the
    // expected header.
    expect[10] = expect[11] = 0;
    Put16(&expect[10], Rfc1071(Bytes(expect.begin(), expect.begin() + 20)));
  }
  EXPECT_EQ(rebuilt, expect);
}

// Cases cover TCP options, payloads that divide exactly, FIN and CWR on one super-packet, a
// 64000-byte IPv6 payload (47 segments at 1368), a single segment, and UDP over both IP versions.
INSTANTIATE_TEST_SUITE_P(
    Shapes, OffloadCutTest,
    ::testing::Values(CutCase{"Tcp4", {false, true, 12}, 4000, 1388, 0x18}, CutCase{"Tcp4Exact", {false, true, 0}, 2800, 1400, 0x10},
                      CutCase{"Tcp4FinCwr", {false, true, 0}, 3000, 1400, 0x91}, CutCase{"Tcp6", {true, true, 12}, 64000, 1368, 0x18},
                      CutCase{"Tcp6One", {true, true, 0}, 100, 1368, 0x18}, CutCase{"Udp4", {false, false, 0}, 3000, 1200, 0},
                      CutCase{"Udp6", {true, false, 0}, 2500, 1000, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OffloadTest, PlanRefusesWhatItCannotCut) {
  Shape t4{false, true, 0};
  VirtioNetHdr hdr;
  Bytes super = SuperPacket(t4, RandomBytes(3000, 1), 0x18, hdr, 1400);
  GsoPlan plan;
  // The unchanged header must plan, so each refusal below comes from its single change.
  ASSERT_TRUE(PlanGso(hdr, super.data(), super.size(), plan));
  struct Bad {
    const char* why;
    VirtioNetHdr hdr;
    size_t len;
  };
  // Copies the valid header and applies one change, keeping the cases independent.
  auto with = [&](auto change) {
    VirtioNetHdr h = hdr;
    change(h);
    return h;
  };
  // Length 30 ends inside the TCP header (20 IP bytes plus 10), and 12 ends inside the IPv4
  // header.
  for (const Bad& b : {Bad{"UFO", with([](VirtioNetHdr& h) { h.gso_type = kGsoUdp; }), super.size()},
                       Bad{"IPv6 type for IPv4", with([](VirtioNetHdr& h) { h.gso_type = kGsoTcpV6; }), super.size()},
                       Bad{"no segment size", with([](VirtioNetHdr& h) { h.gso_size = 0; }), super.size()},
                       Bad{"checksum start off the L4 header", with([](VirtioNetHdr& h) { h.csum_start = 24; }), super.size()},
                       Bad{"truncated TCP header", hdr, 30}, Bad{"truncated IP header", hdr, 12}}) {
    EXPECT_FALSE(PlanGso(b.hdr, super.data(), b.len, plan)) << b.why;
  }
  // An IPv6 extension header (hop-by-hop) is not cut.
  Shape t6{true, true, 0};
  Bytes super6 = SuperPacket(t6, RandomBytes(3000, 2), 0x18, hdr, 1400);
  // Next header 0 marks a hop-by-hop extension header; hdr was rewritten for this IPv6
  // super-packet by SuperPacket.
  super6[6] = 0;
  EXPECT_FALSE(PlanGso(hdr, super6.data(), super6.size(), plan));
}

TEST(OffloadTest, FinishChecksumCompletesPartialSums) {
  // TCP over IPv4 and UDP over IPv6, so both protocols and both pseudo-header forms are used.
  for (Shape s : {Shape{false, true, 0}, Shape{true, false, 0}}) {
    Bytes p = Packet(s, RandomBytes(333, 3), 5, 0x18);
    Bytes partial = p;
    size_t ip = IpLen(s), field = ip + (s.tcp ? 16 : 6);
    Bytes pseudo = PseudoAndL4(p, s);
    pseudo.resize(s.ipv6 ? 40 : 12);
    // Leaves the field as the kernel hands it over: the pseudo-header sum without payload.
    Put16(&partial[field], static_cast<uint16_t>(~Rfc1071(pseudo)));
    VirtioNetHdr hdr{kFlagNeedsCsum, kGsoNone, 0, 0, static_cast<uint16_t>(ip), static_cast<uint16_t>(s.tcp ? 16 : 6)};
    ASSERT_TRUE(FinishChecksum(hdr, partial.data(), partial.size()));
    // Completing the sum must give the packet byte for byte as Packet built it.
    EXPECT_EQ(partial, p);
    // A checksum field at the end of the packet does not fit inside it and must be refused.
    hdr.csum_offset = static_cast<uint16_t>(partial.size());
    EXPECT_FALSE(FinishChecksum(hdr, partial.data(), partial.size()));
  }
}

// Which packets of a decrypted batch join: a table of batches, each packet named by its flow and
// the unit it must land in (units numbered in write order).
TEST(OffloadTest, JoinsOnlySegmentsThatFollowEachOtherInTheirFlow) {
  Shape t4{false, true, 0}, t6{true, true, 0};
  // Segment n carries sequence 1000 + n * 1000 and IPv4 id n, so with 1000-byte payloads each n
  // follows n - 1 exactly.
  auto seg = [&](uint32_t n, uint16_t sport = 40000, uint8_t flags = 0x10, size_t len = 1000, uint8_t ttl = 64) {
    return Packet(t4, RandomBytes(len, n), 1000 + n * 1000, flags, static_cast<uint16_t>(n), ttl, sport);
  };
  struct Case {
    const char* name;
    std::vector<Bytes> pkts;
    std::vector<uint32_t> units;  // unit index of each packet
  };
  Bytes bad = seg(1);
  // Flipping the last payload byte breaks the TCP checksum but leaves the IP header valid.
  bad.back() ^= 1;  // checksum no longer verifies
  Bytes frag = seg(1);
  // Sets More Fragments and clears DF; the header checksum is then recomputed so only the fragment
  // flag differs.
  frag[6] = 0x20;  // more fragments
  frag[10] = frag[11] = 0;
  Put16(&frag[10], Rfc1071(Bytes(frag.begin(), frag.begin() + 20)));
  std::vector<Case> cases = {
      {"a run", {seg(0), seg(1), seg(2)}, {0, 0, 0}},
      {"two flows interleaved", {seg(0), seg(0, 40001), seg(1), seg(1, 40001)}, {0, 1, 0, 1}},
      {"a pure acknowledgement between", {seg(0), seg(1, 40000, 0x10, 0), seg(2)}, {0, 1, 2}},
      {"a gap in sequence", {seg(0), seg(2)}, {0, 1}},
      {"a shorter segment ends the unit", {seg(0), seg(1, 40000, 0x10, 500), Packet(t4, RandomBytes(1000, 9), 2500, 0x10, 9)}, {0, 0, 1}},
      {"a longer one does not join", {seg(0, 40000, 0x10, 500), Packet(t4, RandomBytes(1000, 9), 1500, 0x10, 9)}, {0, 1}},
      {"PSH ends the unit", {seg(0), seg(1, 40000, 0x18), seg(2)}, {0, 0, 1}},
      {"SYN, FIN and RST never join", {seg(0), seg(1, 40000, 0x11), seg(2, 40000, 0x04)}, {0, 1, 2}},
      {"another TTL", {seg(0), seg(1, 40000, 0x10, 1000, 63)}, {0, 1}},
      {"a bad checksum stays alone", {seg(0), bad, seg(2)}, {0, 1, 2}},
      {"fragments stay alone", {seg(0), frag}, {0, 1}},
      {"other protocols pass between", {seg(0), Packet(Shape{false, false, 0}, RandomBytes(100, 1), 0, 0), seg(1)}, {0, 1, 0}},
      {"IPv6 runs too", {Packet(t6, RandomBytes(1000, 1), 1, 0x10), Packet(t6, RandomBytes(1000, 2), 1001, 0x10)}, {0, 0}},
  };
  // At most 64 KB per unit: 70 segments of 1000 bytes make two.
  Case big{"the size limit", {}, {}};
  // 65 payloads of 1000 bytes plus 40 header bytes make 65040; a 66th would pass 64 KB, so packets
  // from 65 on start a second unit.
  for (uint32_t i = 0; i < 70; ++i) {
    big.pkts.push_back(seg(i));
    big.units.push_back(i < 65 ? 0 : 1);
  }
  cases.push_back(big);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> bufs = c.pkts;
    std::vector<device::Packet> pkts;
    for (auto& b : bufs) pkts.push_back(device::Packet{b.data(), 0, b.size()});
    Coalescer co;
    co.Plan(pkts, true);
    // 99 marks packets no unit claimed, so any leftover packet fails the comparison.
    std::vector<uint32_t> got(pkts.size(), 99);
    for (uint32_t u = 0; u < co.Units().size(); ++u) {
      const auto& unit = co.Units()[u];
      uint32_t prev = 0;
      for (uint32_t k = 0; k < unit.count; ++k) {
        // Members lists packet indexes, read from unit.members onward for unit.count entries.
        uint32_t i = co.Members()[unit.members + k];
        if (k) {
          // Members of a unit must keep the packets' batch order.
          EXPECT_GT(i, prev) << "order within the unit";
        }
        prev = i;
        got[i] = u;
      }
      // A single packet is written as it came, with no segmentation set.
      if (unit.count == 1) {
        EXPECT_EQ(unit.hdr.gso_type, kGsoNone);
      }
    }
    EXPECT_EQ(got, c.units);
  }
}

}  // namespace
}  // namespace device::offload
