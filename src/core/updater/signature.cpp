#include "core/updater/signature.h"

#include <sodium.h>

#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "platform/files.h"

namespace core::updater {

namespace {

template <size_t N>
base::Result<std::array<unsigned char, N>> ParseHexKey(std::string_view hex, std::string_view what) {
  hex = base::TrimSpace(hex);
  if (hex.size() != 2 * N) return base::Errorf("%s must be %d hexadecimal digits", what, 2 * N);
  std::array<unsigned char, N> out{};
  for (size_t i = 0; i < N; ++i) {
    int hi = base::HexDigitValue(hex[2 * i]), lo = base::HexDigitValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return base::Errorf("%s must be %d hexadecimal digits", what, 2 * N);
    out[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return out;
}

// Feeds the whole file at `path` into `state`.
base::Error HashFile(const std::string& path, crypto_sign_state& state) {
  auto file = platform::InputFile::Open(path);
  if (!file) return file.error();
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto n = (*file)->Read(buf);
    if (!n) return n.error();
    if (*n == 0) return {};
    crypto_sign_update(&state, reinterpret_cast<const unsigned char*>(buf.data()), static_cast<unsigned long long>(*n));
  }
}

}  // namespace

base::Result<PublicKey> ParsePublicKey(std::string_view hex) { return ParseHexKey<32>(hex, "a public key"); }
base::Result<SecretKey> ParseSecretKey(std::string_view hex) { return ParseHexKey<64>(hex, "a secret key"); }

std::string ToHex(const unsigned char* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

base::Result<std::string> SignFile(const std::string& path, const SecretKey& key) {
  if (sodium_init() < 0) return base::errors::New("libsodium cannot be initialised");
  crypto_sign_state state;
  crypto_sign_init(&state);
  if (base::Error err = HashFile(path, state)) return err;
  std::string sig(kSignatureBytes, '\0');
  crypto_sign_final_create(&state, reinterpret_cast<unsigned char*>(sig.data()), nullptr, key.data());
  return sig;
}

base::Error VerifyFile(const std::string& path, const std::string& sig_path, const PublicKey& key) {
  if (sodium_init() < 0) return base::errors::New("libsodium cannot be initialised");
  auto sig = platform::ReadFile(sig_path);
  if (!sig) {
    if (platform::IsNotExist(sig.error())) return base::Errorf("update is not signed: %s is missing", sig_path);
    return base::Errorf("update signature cannot be read: %w", sig.error());
  }
  if (sig->size() != kSignatureBytes) return base::Errorf("update signature is invalid: %s is not a signature", sig_path);
  crypto_sign_state state;
  crypto_sign_init(&state);
  if (base::Error err = HashFile(path, state)) return base::Errorf("update signature cannot be checked: %w", err);
  if (crypto_sign_final_verify(&state, reinterpret_cast<unsigned char*>(sig->data()), key.data()) != 0)
    return base::errors::New("update signature is invalid: not signed by the release key");
  return {};
}

base::Error VerifyRelease(const std::string& path, const std::string& sig_path) {
  if (kReleasePublicKeyHex[0] == '\0') return base::errors::New("update signature cannot be checked: this build has no release key");
  auto key = ParsePublicKey(kReleasePublicKeyHex);
  if (!key) return base::Errorf("update signature cannot be checked: the build's release key: %w", key.error());
  return VerifyFile(path, sig_path, *key);
}

}  // namespace core::updater
