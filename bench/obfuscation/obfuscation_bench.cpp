// Obfuscation and deobfuscation of single datagrams through the device's settings, as the send
// and receive paths call them. Bytes per second count the plain datagram's size.
#include <benchmark/benchmark.h>

#include <vector>

#include "device/obfuscation/keystream.h"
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

// A batch of 64 datagrams of one size as the send path hands it over; time per batch, bytes per
// plain byte.
void BM_ObfuscateBatch(benchmark::State& state) {
  Settings settings;
  settings.SetKey(TestKey());
  const std::vector<std::vector<uint8_t>> batch(64, std::vector<uint8_t>(static_cast<size_t>(state.range(0)), 0xab));
  std::vector<std::vector<uint8_t>> out;
  for (auto _ : state) {
    auto r = ObfuscateBuffers(settings, batch, out);
    if (!r.ok()) state.SkipWithError("obfuscation failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 64 * state.range(0));
}
BENCHMARK(BM_ObfuscateBatch)->Arg(96)->Arg(1392);

// A received batch of 64 datagrams unwrapped in place (each round decodes fresh copies; the
// copies are part of the figure).
void BM_DeobfuscateBatch(benchmark::State& state) {
  Settings settings;
  settings.SetKey(TestKey());
  const std::vector<std::vector<uint8_t>> plain(64, std::vector<uint8_t>(static_cast<size_t>(state.range(0)), 0xab));
  std::vector<std::vector<uint8_t>> wire;
  if (!ObfuscateBuffers(settings, plain, wire).ok()) state.SkipWithError("obfuscation failed");
  auto bufs = wire;
  std::vector<std::span<uint8_t>> spans(bufs.size());
  for (auto _ : state) {
    for (size_t i = 0; i < bufs.size(); ++i) {
      std::copy(wire[i].begin(), wire[i].end(), bufs[i].begin());
      spans[i] = bufs[i];
    }
    DeobfuscateBuffers(settings, spans);
    benchmark::DoNotOptimize(spans.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 64 * state.range(0));
}
BENCHMARK(BM_DeobfuscateBatch)->Arg(96)->Arg(1392);

void BM_Keystream(benchmark::State& state) {
  const Key key = TestKey();
  uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (auto _ : state) benchmark::DoNotOptimize(SalamanderKey(salt, key));
}
BENCHMARK(BM_Keystream);

// Keystreams of a group of datagrams at once; the time is per keystream.
void BM_KeystreamLanes(benchmark::State& state) {
  const Key key = TestKey();
  const size_t count = static_cast<size_t>(state.range(0));
  uint8_t salts[kKeystreamLanes][8] = {};
  const uint8_t* ptrs[kKeystreamLanes];
  for (size_t i = 0; i < kKeystreamLanes; ++i) {
    salts[i][0] = static_cast<uint8_t>(i);
    ptrs[i] = salts[i];
  }
  Keystream out[kKeystreamLanes];
  for (auto _ : state) {
    Keystreams(key, ptrs, count, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_KeystreamLanes)->Arg(1)->Arg(8);

void BM_RandomBelow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(SalamanderRandomBelow(701));
}
BENCHMARK(BM_RandomBelow);

}  // namespace
}  // namespace device::obfuscation
