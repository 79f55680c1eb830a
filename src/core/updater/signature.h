// The release key: an Ed25519 key pair whose public half is built into the program and whose
// secret half signs each release's manifest (core/updater/manifest.h).
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace core::updater {

using PublicKey = std::array<unsigned char, 32>;
using SecretKey = std::array<unsigned char, 64>;

inline constexpr size_t kSignatureBytes = 64;

// The release public key of this build as 64 hexadecimal digits, empty when the build has none
// (CMake cache variable BRENVO_RELEASE_PUBLIC_KEY; defined in the generated release_key.cpp).
extern const char kReleasePublicKeyHex[];

// A key from its hexadecimal text.
base::Result<PublicKey> ParsePublicKey(std::string_view hex);
base::Result<SecretKey> ParseSecretKey(std::string_view hex);
std::string ToHex(const unsigned char* data, size_t size);

}  // namespace core::updater
