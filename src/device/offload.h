// The TUN device's offloads (a virtio net header in front of every packet): the kernel hands over
// TCP (and UDP) super-packets of up to 64 KB with a partial checksum, which are cut into packets of
// the negotiated segment size with full checksums before encryption; and packets of one TCP flow
// decrypted in a row are joined back into one super-packet for a single write.
//
// Checksum rules of the header: with VIRTIO_NET_HDR_F_NEEDS_CSUM the checksum field at
// csum_start + csum_offset holds the folded (not inverted) sum of the pseudo-header only, and the
// rest is to be summed from csum_start on; gso_size is the payload of every segment but the last.
// Every packet that leaves here for the wire carries complete checksums.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "device/io.h"

namespace device::offload {

// The legacy virtio net header (native byte order, which is what the TUN driver uses unless told
// otherwise).
struct VirtioNetHdr {
  uint8_t flags = 0;
  uint8_t gso_type = 0;
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;
};
static_assert(sizeof(VirtioNetHdr) == 10);

inline constexpr uint8_t kFlagNeedsCsum = 1;
inline constexpr uint8_t kFlagDataValid = 2;
inline constexpr uint8_t kGsoNone = 0;
inline constexpr uint8_t kGsoTcpV4 = 1;
inline constexpr uint8_t kGsoUdp = 3;  // UFO: never offered, refused
inline constexpr uint8_t kGsoTcpV6 = 4;
inline constexpr uint8_t kGsoUdpL4 = 5;
inline constexpr uint8_t kGsoEcn = 0x80;

// The Internet checksum: Sum adds bytes to a running 64-bit sum (an odd length pads with a zero
// byte, so only the last piece may be odd); Fold reduces it to 16 bits, not inverted.
uint64_t Sum(const uint8_t* p, size_t n, uint64_t acc = 0);
uint16_t Fold(uint64_t acc);
// The sum of the TCP/UDP pseudo-header of an IPv4 (addr_len 4) or IPv6 (16) packet.
uint64_t PseudoHeaderSum(const uint8_t* src, const uint8_t* dst, size_t addr_len, uint8_t proto, size_t l4_len);

// How a super-packet read from the TUN device is cut into packets with complete checksums.
struct GsoPlan {
  bool ipv6 = false;
  bool tcp = true;
  size_t ip_len = 0;     // IP header length (IPv6: 40, no extension headers)
  size_t hdrs_len = 0;   // IP + L4 header
  size_t gso_size = 0;   // payload per segment
  size_t payload = 0;    // payload of the whole super-packet
  size_t count = 0;      // segments
};
// Checks the super-packet's headers against the virtio header; false when they do not fit (unknown
// GSO type, IP options or extension headers the cut would not repeat, lengths that disagree).
bool PlanGso(const VirtioNetHdr& hdr, const uint8_t* pkt, size_t len, GsoPlan& plan);
// Writes segment `seg` (from 0) of the planned super-packet into out (room for hdrs_len +
// gso_size bytes) with its own lengths, IPv4 identification, sequence number, flags and complete
// checksums; answers its length.
size_t BuildSegment(const GsoPlan& plan, const uint8_t* pkt, size_t seg, uint8_t* out);
// Finishes a partial checksum (NEEDS_CSUM without GSO) in place; false when the offsets are bad.
bool FinishChecksum(const VirtioNetHdr& hdr, uint8_t* pkt, size_t len);

// A TCP packet's fields that decide whether it joins its flow's super-packet.
struct TcpView {
  bool ok = false;        // an IPv4/IPv6 TCP packet whose headers parse and whose length agrees
  bool joinable = false;  // flags ACK or ACK|PSH, a payload, no IP options/fragments/extension headers
  bool ipv6 = false;
  size_t ip_len = 0, th_len = 0, payload = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
};
TcpView ParseTcp(const uint8_t* p, size_t len);

// Joins packets for the TUN write. Plan() groups a batch of IP packets (in order) into write units:
// a unit is either one packet as it is, or several segments of one TCP flow (consecutive sequence
// numbers, same acknowledgement, identical options, all but the last of the same size, flags ACK or
// ACK|PSH) that become one super-packet. Packets of different flows may interleave in a batch;
// the units keep every flow's order. Plan rewrites the first packet of a multi-packet unit (lengths,
// IPv4 header checksum, TCP checksum field to the pseudo-header sum) and fills the unit's header.
class Coalescer {
 public:
  struct Unit {
    VirtioNetHdr hdr;
    uint32_t count = 0;    // packets in the unit
    uint32_t members = 0;  // offset of its packet indices in Members(); the first is written whole,
                           // the others from hdr.hdr_len on (their payload)
  };
  // Largest super-packet (IP total length) built, and most segments in one.
  static constexpr size_t kMaxSize = 65535;
  static constexpr uint32_t kMaxSegments = 128;
  // With verify, a TCP segment whose checksum does not verify is never joined: it is written alone
  // and the kernel drops it.
  void Plan(std::span<Packet> pkts, bool verify);
  std::span<const Unit> Units() const { return units_; }
  // Packet indices of the units in order; a unit's members are [members, members + count).
  std::span<const uint32_t> Members() const { return members_; }

 private:
  struct Flow {
    uint32_t unit = 0;   // the flow's last unit
    uint32_t first = 0;  // its first packet
    uint32_t last = 0;   // its last packet
    bool open = false;   // further segments may join
    TcpView head;        // the first packet's view
    uint32_t next_seq = 0;
    size_t total = 0;    // IP total length of the unit so far
  };
  std::vector<Unit> units_;
  std::vector<uint32_t> members_;
  std::vector<Flow> flows_;
  std::vector<uint32_t> next_;        // per packet: the next packet of its unit
  std::vector<uint32_t> unit_first_;  // per unit: its first packet
};

}  // namespace device::offload
