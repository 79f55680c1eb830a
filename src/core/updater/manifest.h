// The release manifest: a JSON document at the top of every update archive that names the product,
// the version and every file of the release (name, size, permission bits, SHA-256), with an Ed25519
// signature of its exact bytes beside it. The program reads and checks both before it unpacks
// anything else, and then unpacks only the files the manifest lists, each checked against it.
//
//   release-manifest.json   {"product":"brenvoapp","version":"1.1.0.76",
//                            "files":[{"name":"app/brenvoapp","size":123,"mode":"0755","sha256":"..."}]}
//   release-manifest.sig    64 bytes: crypto_sign_detached over release-manifest.json
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "base/result.h"
#include "core/updater/signature.h"

namespace core::updater {

inline constexpr std::string_view kManifestName = "release-manifest.json";
inline constexpr std::string_view kManifestSignatureName = "release-manifest.sig";

// How much an update may take before it is trusted and after. The manifest's sizes bind every
// file; these bound what an archive can make the program read or write at all.
struct UpdateLimits {
  int64_t download = int64_t{256} << 20;  // bytes of the archive
  int64_t unpacked = int64_t{512} << 20;  // bytes of all listed files together
  int64_t entries = 1024;                 // entries of the archive, folders included
  int64_t manifest = int64_t{1} << 20;    // bytes of the manifest
};

struct ReleaseFile {
  std::string Name;    // relative path with "/" separators, no "." or ".." elements
  int64_t Size = 0;
  std::string Mode;    // permission bits as four octal digits: "0755" or "0644"
  std::string SHA256;  // 64 lower-case hexadecimal digits
  BRENVO_RECORD(ReleaseFile, BRENVO_FIELD(Name, "name"), BRENVO_FIELD(Size, "size"), BRENVO_FIELD(Mode, "mode"),
                BRENVO_FIELD(SHA256, "sha256"))
};

struct ReleaseManifest {
  std::string Product;
  std::string Version;
  std::vector<ReleaseFile> Files;
  BRENVO_RECORD(ReleaseManifest, BRENVO_FIELD(Product, "product"), BRENVO_FIELD(Version, "version"),
                BRENVO_FIELD(Files, "files"))
};

// The permission bits a listed file is installed with (its mode without anything beyond 0755).
mode_t InstallMode(const ReleaseFile& file);

// Parses and checks a manifest: product and version present, at least one file, every name a
// clean relative path listed once (and not the manifest's own names), sizes within `limits`
// (each and all together), modes "0755" or "0644", hashes of 64 hexadecimal digits.
base::Result<ReleaseManifest> ParseManifest(std::string_view text, const UpdateLimits& limits = {});

// The manifest's signature (64 bytes) by `key`.
std::string SignManifest(std::string_view manifest, const SecretKey& key);

// Checks `signature` over the exact bytes of `manifest` against `key`.
base::Error VerifyManifest(std::string_view manifest, std::string_view signature, const PublicKey& key);

// The release key built into this program ("update signature cannot be checked: ..." without one).
base::Result<PublicKey> ReleaseKey();

// Streaming SHA-256 whose digest prints as 64 lower-case hexadecimal digits.
class Sha256 {
 public:
  Sha256();
  void Update(std::string_view data);
  std::string HexDigest();

 private:
  alignas(16) unsigned char state_[128];
};

}  // namespace core::updater
