/*
 * Checks release manifests and their Ed25519 signatures with libsodium, and provides the streaming
 * SHA-256 used while unpacking. ParseManifest bounds the text, unmarshals it and then enforces the
 * rules on every listed file. VerifyManifest checks the signature over the raw bytes, which
 * callers do before parsing. ReleaseKey turns the key text compiled into the build into a
 * PublicKey.
 */
#include "core/updater/manifest.h"

#include <sodium.h>

#include <set>

#include "base/format.h"
#include "base/json.h"

namespace core::updater {

namespace {

// Sha256 keeps libsodium's state in its own aligned 128-byte buffer, so the build fails if that
// state ever grows beyond it.
static_assert(sizeof(crypto_hash_sha256_state) <= 128, "Sha256 state buffer too small");

crypto_hash_sha256_state* State(unsigned char* buf) { return reinterpret_cast<crypto_hash_sha256_state*>(buf); }

// A relative path of plain elements: no empty, "." or ".." element, no leading or trailing "/",
// no backslash and no control character.
bool CleanRelative(std::string_view name) {
  if (name.empty() || name.size() > 1024) return false;
  size_t start = 0;
  for (;;) {
    size_t end = name.find('/', start);
    std::string_view element = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Splitting on '/' exposes every bad shape as an empty or dot element: 'a//b', '/a' and 'a/'
    // each produce an empty one.
    if (element.empty() || element == "." || element == "..") return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  return true;
}

bool LowerHex(std::string_view s, size_t digits) {
  if (s.size() != digits) return false;
  // Upper-case digits fail, which matches the lower-case text HexDigest produces, since the two
  // are compared as strings.
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

// Any mode but "0755" maps to 0644; ParseManifest only lets those two through.
mode_t InstallMode(const ReleaseFile& file) { return file.Mode == "0755" ? 0755 : 0644; }

base::Result<ReleaseManifest> ParseManifest(std::string_view text, const UpdateLimits& limits) {
  // The size bound is checked before unmarshalling.
  if (static_cast<int64_t>(text.size()) > limits.manifest) return base::Errorf("release manifest is larger than %d bytes", limits.manifest);
  auto manifest = base::json::Unmarshal<ReleaseManifest>(text);
  if (!manifest) return base::Errorf("release manifest is invalid: %w", manifest.error());
  if (manifest->Product.empty()) return base::errors::New("release manifest is invalid: no product");
  if (manifest->Version.empty()) return base::errors::New("release manifest is invalid: no version");
  if (manifest->Files.empty()) return base::errors::New("release manifest is invalid: no files");
  if (static_cast<int64_t>(manifest->Files.size()) > limits.entries)
    return base::Errorf("release manifest is invalid: more than %d files", limits.entries);
  std::set<std::string> names;
  int64_t total = 0;
  for (const ReleaseFile& f : manifest->Files) {
    if (!CleanRelative(f.Name) || f.Name == kManifestName || f.Name == kManifestSignatureName)
      return base::Errorf("release manifest is invalid: file name %q", f.Name);
    if (!names.insert(f.Name).second) return base::Errorf("release manifest is invalid: %q is listed twice", f.Name);
    // Each size is capped before it is added, so total never exceeds twice limits.unpacked and
    // cannot overflow.
    if (f.Size < 0 || f.Size > limits.unpacked) return base::Errorf("release manifest is invalid: size of %q", f.Name);
    total += f.Size;
    if (total > limits.unpacked) return base::Errorf("release files are larger than %d bytes together", limits.unpacked);
    if (f.Mode != "0755" && f.Mode != "0644") return base::Errorf("release manifest is invalid: mode %q of %q", f.Mode, f.Name);
    if (!LowerHex(f.SHA256, 64)) return base::Errorf("release manifest is invalid: sha256 of %q", f.Name);
  }
  // A name that is also another file's folder cannot be unpacked.
  for (const std::string& n : names)
    for (size_t slash = n.find('/'); slash != std::string::npos; slash = n.find('/', slash + 1))
      if (names.count(n.substr(0, slash))) return base::Errorf("release manifest is invalid: %q is a file and a folder", n.substr(0, slash));
  // Reaching here means no listed name is a folder prefix of another: "app" listed beside
  // "app/bin" would have failed above.
  return std::move(*manifest);
}

std::string SignManifest(std::string_view manifest, const SecretKey& key) {
  // Signing gives empty text when libsodium cannot be initialised.
  if (sodium_init() < 0) return {};
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size(), key.data());
  return sig;
}

base::Error VerifyManifest(std::string_view manifest, std::string_view signature, const PublicKey& key) {
  if (sodium_init() < 0) return base::errors::New("libsodium cannot be initialised");
  // Any length other than crypto_sign_BYTES is rejected before libsodium sees it.
  if (signature.size() != crypto_sign_BYTES)
    return base::Errorf("update signature is invalid: %s is not a signature", kManifestSignatureName);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                  reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size(), key.data()) != 0)
    return base::errors::New("update signature is invalid: not signed by the release key");
  return {};
}

base::Result<PublicKey> ReleaseKey() {
  // When the compiled-in key text is empty, this fails before any parsing.
  if (kReleasePublicKeyHex[0] == '\0') return base::errors::New("update signature cannot be checked: this build has no release key");
  auto key = ParsePublicKey(kReleasePublicKeyHex);
  if (!key) return base::Errorf("update signature cannot be checked: the build's release key: %w", key.error());
  return *key;
}

Sha256::Sha256() { crypto_hash_sha256_init(State(state_)); }

void Sha256::Update(std::string_view data) {
  crypto_hash_sha256_update(State(state_), reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

std::string Sha256::HexDigest() {
  unsigned char digest[crypto_hash_sha256_BYTES];
  // Finalises the running hash and prints its 32 bytes as hex.
  crypto_hash_sha256_final(State(state_), digest);
  return ToHex(digest, sizeof digest);
}

}  // namespace core::updater
