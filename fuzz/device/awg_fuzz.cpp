// AmneziaWG inputs: tag templates and header ranges as UAPI text, and received datagrams through
// the outer obfuscation, the classification by size and header, and the padding strip of a device
// with every parameter and obfs_psk set. The first byte chooses: bit 0 wraps the rest in the
// obfuscation first (so that the inner path sees the fuzzer's bytes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "device/awg/params.h"
#include "fuzz_doubles.h"

namespace {

constexpr std::string_view kPsk = "4c5e9a1b7f0d2e3c6a8b9d0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445";

device::DeviceCore& AwgDevice() {
  static device::DeviceCore& dev = [] () -> device::DeviceCore& {
    auto& d = device::fuzzing::FuzzDevice();
    (void)d.UapiSet("jc=2\njmin=10\njmax=20\ns1=31\ns2=47\ns3=19\ns4=11\nh1=1000-1999\nh2=2000-2999\nh3=3000\n"
                   "h4=4000-4999\ni1=<b 0xc7><r 4>\nobfs_psk=" + std::string(kPsk) + "\n");
    return d;
  }();
  return dev;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace device;
  if (size == 0 || size > 4096) return 0;
  const uint8_t mode = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  if (auto t = awg::Template::Parse(text); t.ok()) {
    std::vector<uint8_t> out;
    t->Generate(out, 0);
    if (out.size() != t->size() || t->size() > awg::kMaxTemplateBytes) std::abort();
  }
  if (auto r = awg::HeaderRange::Parse(text); r.ok() && r->min > r->max) std::abort();

  DeviceCore& dev = AwgDevice();
  std::vector<uint8_t> datagram(data + 1, data + size);
  if (mode & 1) {
    std::vector<uint8_t> wrapped;
    if (!obfuscation::ObfuscatePacket(dev.obfs(), datagram, wrapped).ok()) return 0;
    datagram.swap(wrapped);
  }
  Datagram d;
  d.buf = dev.pool().Get();
  if (!datagram.empty()) std::memcpy(d.buf, datagram.data(), datagram.size());  // data() may be null when empty
  d.len = datagram.size();
  d.from = *Endpoint::Parse("192.0.2.9:1");
  dev.ProcessDatagrams(std::span<Datagram>(&d, 1));
  dev.pool().Put(d.buf);  // nullptr when the device kept it
  return 0;
}
