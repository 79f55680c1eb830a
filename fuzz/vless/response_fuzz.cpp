// The VLESS response header and the datagram framing on arbitrary bytes from a server.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vless/core/vless.h"

namespace {

// Hands out the input in pieces of varying size, as a network would.
class BytesStream : public vless::core::Stream {
 public:
  BytesStream(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t k = std::min({buf.size(), n_, size_t{1} + (n_ % 7) * 100});
    if (k > 0) std::memcpy(buf.data(), p_, k);  // p_ may be null for an empty input
    p_ += k;
    n_ -= k;
    return k;
  }
  base::Error Write(std::span<const uint8_t>) override { return {}; }
  void CloseWrite() override {}
  void Close() override {}

 private:
  const uint8_t* p_;
  size_t n_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)vless::core::ParseResponseHeader({data, size});
  vless::core::VlessStream s(std::make_unique<BytesStream>(data, size), {});
  vless::core::DatagramReader reader;
  uint8_t buf[1024];
  for (;;) {
    auto r = s.Read(buf);
    if (!r || *r == 0) break;
    reader.Feed({buf, *r});
    while (reader.Next()) {
    }
  }
  return 0;
}
