#include "device/obfuscation/keystream.h"

#include <cstring>

namespace device::obfuscation {
namespace {

using Lanes = uint32_t __attribute__((vector_size(4 * kKeystreamLanes)));

constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// The message words of every lane (the key's the same in all, the salt's per lane, the rest zero),
// compressed once with the counter at 40 bytes and the final-block flag; each lane's digest is
// written out. One function, with the rounds unrolled into it, so that each clone for a vector
// extension holds the whole computation.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(_WIN32)  // Windows has no ifunc
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#endif
void Compress(const std::array<uint8_t, 32>& key, const uint8_t* const* salts, size_t count,
              std::array<uint8_t, 32>* out) {
  Lanes m[16] = {};
  for (size_t w = 0; w < 8; ++w) m[w] = Lanes{} + Le32(key.data() + 4 * w);
  for (size_t lane = 0; lane < count; ++lane) {
    m[8][lane] = Le32(salts[lane]);
    m[9][lane] = Le32(salts[lane] + 4);
  }
  // Parameter block: 32-byte digest, no key, fan-out and depth 1.
  const uint32_t h0 = kIv[0] ^ 0x01010020;
  Lanes v[16];
  v[0] = Lanes{} + h0;
  for (size_t i = 1; i < 8; ++i) v[i] = Lanes{} + kIv[i];
  for (size_t i = 0; i < 8; ++i) v[8 + i] = Lanes{} + kIv[i];
  v[12] ^= 40;          // bytes compressed
  v[14] ^= 0xFFFFFFFF;  // last block
#define BRENVO_ROTR(x, n) (((x) >> (n)) | ((x) << (32 - (n))))
#define BRENVO_G(a, b, c, d, x, y)    \
  do {                                \
    v[a] += v[b] + (x);               \
    v[d] = BRENVO_ROTR(v[d] ^ v[a], 16); \
    v[c] += v[d];                     \
    v[b] = BRENVO_ROTR(v[b] ^ v[c], 12); \
    v[a] += v[b] + (y);               \
    v[d] = BRENVO_ROTR(v[d] ^ v[a], 8);  \
    v[c] += v[d];                     \
    v[b] = BRENVO_ROTR(v[b] ^ v[c], 7);  \
  } while (0)
#pragma GCC unroll 10
  for (const auto& s : kSigma) {
    BRENVO_G(0, 4, 8, 12, m[s[0]], m[s[1]]);
    BRENVO_G(1, 5, 9, 13, m[s[2]], m[s[3]]);
    BRENVO_G(2, 6, 10, 14, m[s[4]], m[s[5]]);
    BRENVO_G(3, 7, 11, 15, m[s[6]], m[s[7]]);
    BRENVO_G(0, 5, 10, 15, m[s[8]], m[s[9]]);
    BRENVO_G(1, 6, 11, 12, m[s[10]], m[s[11]]);
    BRENVO_G(2, 7, 8, 13, m[s[12]], m[s[13]]);
    BRENVO_G(3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
#undef BRENVO_G
#undef BRENVO_ROTR
  Lanes h[8];
  h[0] = (Lanes{} + h0) ^ v[0] ^ v[8];
  for (size_t i = 1; i < 8; ++i) h[i] = (Lanes{} + kIv[i]) ^ v[i] ^ v[8 + i];
  for (size_t lane = 0; lane < count; ++lane) {
    for (size_t i = 0; i < 8; ++i) {
      const uint32_t w = h[i][lane];
      uint8_t* o = out[lane].data() + 4 * i;
      o[0] = static_cast<uint8_t>(w);
      o[1] = static_cast<uint8_t>(w >> 8);
      o[2] = static_cast<uint8_t>(w >> 16);
      o[3] = static_cast<uint8_t>(w >> 24);
    }
  }
}

}  // namespace

void Keystreams(const std::array<uint8_t, 32>& key, const uint8_t* const* salts, size_t count,
                std::array<uint8_t, 32>* out) {
  Compress(key, salts, count < kKeystreamLanes ? count : kKeystreamLanes, out);
}

}  // namespace device::obfuscation
