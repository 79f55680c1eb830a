// Update archives for tests: ZIP files made with libzip, entries with Unix modes, links included,
// and signed with the tests' release key (testdata/release-test.key).
#pragma once

#include <sys/stat.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/updater/signature.h"
#include "platform/files.h"

namespace testing_update {

struct Entry {
  std::string name;
  std::string content;            // a link's target for links
  mode_t mode = S_IFREG | 0644;   // S_IFDIR for folders (name ending in "/"), S_IFLNK for links
};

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
      zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
      index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    }
    if (index < 0) return std::string("add ") + e.name + ": " + zip_strerror(z);
    // Large entries (whole programs) are stored: deflating them would take most of a test's time.
    if (e.content.size() > (1u << 20)) zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(e.mode) << 16);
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

// The signature of `content` by `key`, as the NAME.sig entry holds it.
inline std::string Signature(const std::string& content, const core::updater::SecretKey& key) {
  std::string tmp = (std::filesystem::temp_directory_path() / "sig-XXXXXX").string();
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return "";
  ::close(fd);
  (void)platform::WriteFileAtomic(tmp, content, 0600);
  auto sig = core::updater::SignFile(tmp, key);
  std::remove(tmp.c_str());
  return sig ? *sig : "";
}

}  // namespace testing_update
