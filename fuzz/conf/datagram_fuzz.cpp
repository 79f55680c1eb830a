// Deobfuscates arbitrary datagrams (the first 32 bytes are the key), and checks that obfuscating
// the same bytes and unwrapping them again gives them back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "device/obfuscation/obfuscation.h"

using namespace device::obfuscation;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Key key{};
  const size_t key_bytes = size < kKeySize ? size : kKeySize;
  if (key_bytes) std::memcpy(key.data(), data, key_bytes);
  std::vector<uint8_t> datagram(data + key_bytes, data + size);

  std::vector<uint8_t> received = datagram;
  auto n = Deobfuscate(key, received);
  if (n && (received.size() <= kHeaderSize || *n > received.size() - kHeaderSize)) __builtin_trap();

  Settings settings;
  settings.SetKey(key);
  std::vector<uint8_t> wire;
  if (!ObfuscatePacket(settings, datagram, wire).ok()) __builtin_trap();
  auto back = DeobfuscatePacket(settings, wire);
  if (!back || *back != datagram.size() || !std::equal(datagram.begin(), datagram.end(), wire.begin())) __builtin_trap();
  return 0;
}
