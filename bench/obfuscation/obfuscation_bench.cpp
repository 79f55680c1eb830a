// Obfuscation and deobfuscation of single datagrams through the device's settings, as the send
// and receive paths call them. Bytes per second count the plain datagram's size.
#include <benchmark/benchmark.h>

#include <vector>

#include "device/obfuscation/obfuscation.h"

namespace device::obfuscation {
namespace {

Key TestKey() {
  Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 29 + 1);
  return k;
}

void BM_Obfuscate(benchmark::State& state) {
  Settings settings;
  settings.SetKey(TestKey());
  std::vector<uint8_t> datagram(static_cast<size_t>(state.range(0)), 0xab);
  std::vector<uint8_t> out;
  for (auto _ : state) {
    if (!ObfuscatePacket(settings, datagram, out).ok()) state.SkipWithError("obfuscation failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Obfuscate)->Arg(148)->Arg(1420);

// A fresh output buffer per datagram, as a send path that hands each buffer on would do.
void BM_ObfuscateNewBuffer(benchmark::State& state) {
  Settings settings;
  settings.SetKey(TestKey());
  std::vector<uint8_t> datagram(static_cast<size_t>(state.range(0)), 0xab);
  for (auto _ : state) {
    std::vector<uint8_t> out;
    if (!ObfuscatePacket(settings, datagram, out).ok()) state.SkipWithError("obfuscation failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ObfuscateNewBuffer)->Arg(148)->Arg(1420);

void BM_Deobfuscate(benchmark::State& state) {
  Settings settings;
  settings.SetKey(TestKey());
  std::vector<uint8_t> datagram(static_cast<size_t>(state.range(0)), 0xab);
  std::vector<uint8_t> wire;
  if (!Obfuscate(TestKey(), datagram, wire).ok()) state.SkipWithError("obfuscation failed");
  std::vector<uint8_t> buf(wire.size());
  for (auto _ : state) {
    // Each round decodes a fresh copy of the received datagram; the copy is part of the figure.
    std::copy(wire.begin(), wire.end(), buf.begin());
    auto n = DeobfuscatePacket(settings, buf);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Deobfuscate)->Arg(148)->Arg(1420);

void BM_Keystream(benchmark::State& state) {
  const Key key = TestKey();
  uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (auto _ : state) benchmark::DoNotOptimize(SalamanderKey(salt, key));
}
BENCHMARK(BM_Keystream);

void BM_RandomBelow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(SalamanderRandomBelow(701));
}
BENCHMARK(BM_RandomBelow);

}  // namespace
}  // namespace device::obfuscation
