// The TUN offloads on arbitrary bytes: the join of decrypted packets (which a peer chooses) and the
// cut of a super-packet under an arbitrary virtio header. Input: one byte of flags, ten bytes of
// header, then packets, each prefixed by a two-byte length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "device/offload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace device;
  using namespace device::offload;
  if (size < 11) return 0;
  bool verify = data[0] & 1;
  VirtioNetHdr hdr;
  std::memcpy(&hdr, data + 1, sizeof(hdr));
  data += 11;
  size -= 11;

  // Packets in buffers of their own, as the device has them.
  std::vector<std::vector<uint8_t>> bufs;
  std::vector<Packet> pkts;
  while (size >= 2 && pkts.size() < 256) {
    size_t len = std::min<size_t>(size - 2, size_t(data[0]) << 8 | data[1]);
    bufs.emplace_back(data + 2, data + 2 + len);
    data += 2 + len;
    size -= 2 + len;
  }
  for (auto& b : bufs) pkts.push_back(Packet{b.data(), 0, b.size()});

  Coalescer co;
  co.Plan(pkts, verify);
  // Every packet is written exactly once, in a unit no larger than an IP packet can be.
  std::vector<int> seen(pkts.size(), 0);
  for (const auto& u : co.Units()) {
    size_t total = 0;
    for (uint32_t k = 0; k < u.count; ++k) {
      uint32_t i = co.Members()[u.members + k];
      if (i >= pkts.size()) std::abort();
      ++seen[i];
      total += k == 0 ? pkts[i].len : pkts[i].len - u.hdr.hdr_len;
    }
    if (u.count > 1 && (total > Coalescer::kMaxSize || u.hdr.gso_size == 0)) std::abort();
  }
  for (int s : seen)
    if (s != 1) std::abort();

  // The first packet as a super-packet read from the TUN device.
  if (!bufs.empty()) {
    std::vector<uint8_t>& super = bufs[0];
    if (hdr.gso_type == kGsoNone) {
      if (hdr.flags & kFlagNeedsCsum) (void)FinishChecksum(hdr, super.data(), super.size());
    } else {
      GsoPlan plan;
      if (PlanGso(hdr, super.data(), super.size(), plan)) {
        std::vector<uint8_t> seg(plan.hdrs_len + plan.gso_size);
        for (size_t i = 0; i < plan.count; ++i)
          if (BuildSegment(plan, super.data(), i, seg.data()) > seg.size()) std::abort();
      }
    }
  }
  return 0;
}
