// Received datagrams: the dispatch by type and size, and each handshake message's parser.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_doubles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace device;
  DeviceCore& dev = fuzzing::FuzzDevice();
  if (size > kMaxMessageSize) return 0;
  // Straight into the parsers.
  if (size == kMessageInitiationSize) (void)dev.ConsumeInitiation(data);
  if (size == kMessageResponseSize) (void)dev.ConsumeResponse(data);
  if (size == kMessageCookieReplySize) {
    if (auto peer = dev.LookupPeer(*KeyFromHex("b85996fecc9c7f1fc6d2572a76eda11d59bcd20be8e543b15ce4bd85a8e75a33")))
      (void)peer->cookies.ConsumeReply(data, std::chrono::steady_clock::now());
  }
  // And through the receive path (handshake queue, crypto workers).
  Datagram d;
  d.buf = dev.pool().Get();
  if (size > 0) std::memcpy(d.buf, data, size);  // data may be null when empty
  d.len = size;
  d.from = *Endpoint::Parse("192.0.2.9:1");
  dev.ProcessDatagrams(std::span<Datagram>(&d, 1));
  dev.pool().Put(d.buf);  // nullptr when the device kept it
  return 0;
}
