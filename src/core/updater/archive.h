// Reading an update archive: its entries are counted and named first, the manifest and its
// signature read whole (bounded), and only after the manifest is trusted are the files it lists
// unpacked, each checked against it while it is written.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "core/system/install.h"
#include "core/updater/manifest.h"

namespace core::updater {

using system::ProgressFunc;

class ReleaseArchive {
 public:
  // Opens the ZIP file at `path`: more than `limits.entries` entries, or two entries of one name,
  // fail here.
  static base::Result<std::unique_ptr<ReleaseArchive>> Open(const std::string& path, const UpdateLimits& limits);
  ~ReleaseArchive();
  ReleaseArchive(const ReleaseArchive&) = delete;
  ReleaseArchive& operator=(const ReleaseArchive&) = delete;

  // Whether an entry is named exactly `name`.
  bool Has(std::string_view name) const;
  // The entry named exactly `name`, whole; more than `max` bytes (whatever the entry claims) fail.
  base::Result<std::string> ReadEntry(std::string_view name, int64_t max);

  // Unpacks into `dest` the files `manifest` lists, reporting ("extract", percent) per entry.
  // Fails before writing anything when an entry would land outside `dest`, is a link or a special
  // file ("illegal file path: TARGET"), is not listed or is missing; and while writing when a
  // file's size or SHA-256 differs from the manifest. Files get the manifest's permission bits.
  base::Error Extract(const ReleaseManifest& manifest, const std::string& dest, const ProgressFunc& progress);

 private:
  struct Impl;
  explicit ReleaseArchive(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What a release must be to replace this program.
struct ReleaseExpectation {
  std::string product;  // the manifest's product, exactly
  std::string version;  // the announced version: the manifest's must compare equal
  std::string local;    // the running version: the manifest's must be newer
};

// Opens the archive, reads and verifies the manifest against `key`, checks it against `expect`,
// and unpacks the listed files into `dest`. Answers the verified manifest.
base::Result<ReleaseManifest> UnpackRelease(const std::string& zip, const std::string& dest, const ReleaseExpectation& expect,
                                            const PublicKey& key, const ProgressFunc& progress, const UpdateLimits& limits = {});

// Checks that `dir` holds exactly the files of `manifest` (no other file, no link), each with its
// size, SHA-256 and permission bits.
base::Error VerifyPayload(const ReleaseManifest& manifest, const std::string& dir);

}  // namespace core::updater
