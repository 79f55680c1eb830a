// The trust check of updates: an Ed25519 signature (libsodium's multi-part form, Ed25519ph over the
// whole file) of the new executable, kept beside it in the archive as NAME.sig (64 bytes), checked
// against the release public key built into the program.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace core::updater {

using PublicKey = std::array<unsigned char, 32>;
using SecretKey = std::array<unsigned char, 64>;

inline constexpr std::string_view kSignatureSuffix = ".sig";
inline constexpr size_t kSignatureBytes = 64;

// The release public key of this build as 64 hexadecimal digits, empty when the build has none
// (CMake cache variable BRENVO_RELEASE_PUBLIC_KEY; defined in the generated release_key.cpp).
extern const char kReleasePublicKeyHex[];

// A key from its hexadecimal text.
base::Result<PublicKey> ParsePublicKey(std::string_view hex);
base::Result<SecretKey> ParseSecretKey(std::string_view hex);
std::string ToHex(const unsigned char* data, size_t size);

// The signature of the file at `path`.
base::Result<std::string> SignFile(const std::string& path, const SecretKey& key);

// Checks the detached signature file `sig_path` of the file at `path` against `key`.
base::Error VerifyFile(const std::string& path, const std::string& sig_path, const PublicKey& key);

// VerifyFile against this build's release key; a build without one trusts nothing.
base::Error VerifyRelease(const std::string& path, const std::string& sig_path);

}  // namespace core::updater
