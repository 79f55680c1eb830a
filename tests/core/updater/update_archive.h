// Update archives for tests: ZIP files made with libzip, entries with Unix modes (links and
// entries without any included), and releases signed with the tests' release key
// (testdata/release-test.key) the way tools/sign-release signs them.
#pragma once

#include <sys/stat.h>
#include <zip.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/updater/manifest.h"
#include "core/updater/signature.h"
#include "platform/files.h"

namespace testing_update {

struct Entry {
  std::string name;
  std::string content;            // a link's target for links
  mode_t mode = S_IFREG | 0644;   // S_IFDIR for folders (name ending in "/"), S_IFLNK for links; 0: no Unix attributes
  int64_t zeros = 0;              // instead of `content`: this many zero bytes, made while the archive is written
};

namespace detail {
// A source of `size` zero bytes that never holds them in memory (a compression bomb's body).
inline zip_int64_t ZerosCallback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<std::pair<zip_uint64_t, zip_uint64_t>*>(state);  // size, position
  switch (cmd) {
    case ZIP_SOURCE_OPEN: s->second = 0; return 0;
    case ZIP_SOURCE_READ: {
      zip_uint64_t n = std::min(len, s->first - s->second);
      std::memset(data, 0, n);
      s->second += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE: return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = s->first;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_FREE: delete s; return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_FREE, ZIP_SOURCE_ERROR, -1);
    case ZIP_SOURCE_ERROR: return 2 * sizeof(int);
    default: return -1;
  }
}
}  // namespace detail

// Writes `entries` as the ZIP file `path`; answers an empty text or what went wrong.
inline std::string WriteZip(const std::string& path, const std::vector<Entry>& entries) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!z) return "zip_open failed";
  for (const auto& e : entries) {
    zip_int64_t index;
    if (S_ISDIR(e.mode)) {
      index = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = e.zeros > 0
                              ? zip_source_function(z, detail::ZerosCallback, new std::pair<zip_uint64_t, zip_uint64_t>(e.zeros, 0))
                              : zip_source_buffer(z, e.content.data(), e.content.size(), 0);
      index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    }
    if (index < 0) return std::string("add ") + e.name + ": " + zip_strerror(z);
    // Large entries (whole programs) are stored: deflating them would take most of a test's time.
    if (e.content.size() > (1u << 20)) zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    if (e.zeros > 0) zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
    if (e.mode != 0)
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(e.mode) << 16);
    else
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_DOS, 0);
  }
  if (zip_close(z) != 0) {
    std::string why = zip_strerror(z);
    zip_discard(z);
    return why;
  }
  return "";
}

// The tests' release key.
inline core::updater::SecretKey TestKey() {
  auto text = platform::ReadFile(RELEASE_TEST_KEY);
  return text ? core::updater::ParseSecretKey(*text).value_or(core::updater::SecretKey{}) : core::updater::SecretKey{};
}

// The manifest line of one entry, as tools/sign-release makes it: the executable `product` and
// entries with an execute bit 0755.
inline core::updater::ReleaseFile Listed(const Entry& e, const std::string& product = "brenvoapp") {
  core::updater::Sha256 hash;
  hash.Update(e.content);
  std::string base = e.name.substr(e.name.rfind('/') + 1);
  bool executable = (e.mode & 0111) != 0 || base == product;
  return {e.name, static_cast<int64_t>(e.content.size()), executable ? "0755" : "0644", hash.HexDigest()};
}

// A release: `files` archived and listed, `unlisted` archived only; `edit` changes the manifest
// before it is signed (with `key`).
struct Release {
  std::string product = "brenvoapp";
  std::string version = "1.1.0.76";
  std::vector<Entry> files;
  std::vector<Entry> unlisted;
  std::function<void(core::updater::ReleaseManifest&)> edit;
  core::updater::SecretKey key = TestKey();
};

inline std::string ManifestText(const Release& r) {
  core::updater::ReleaseManifest m{r.product, r.version, {}};
  for (const auto& e : r.files)
    if (!S_ISDIR(e.mode)) m.Files.push_back(Listed(e, r.product));
  if (r.edit) r.edit(m);
  return base::json::MarshalIndent(m) + "\n";
}

// Writes the release `r` as the ZIP file `path` (manifest and signature first).
inline std::string WriteRelease(const std::string& path, const Release& r) {
  std::string manifest = ManifestText(r);
  std::vector<Entry> entries{{std::string(core::updater::kManifestName), manifest},
                             {std::string(core::updater::kManifestSignatureName), core::updater::SignManifest(manifest, r.key)}};
  entries.insert(entries.end(), r.files.begin(), r.files.end());
  entries.insert(entries.end(), r.unlisted.begin(), r.unlisted.end());
  return WriteZip(path, entries);
}

}  // namespace testing_update
