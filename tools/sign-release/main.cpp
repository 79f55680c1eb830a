// sign-release: makes the release key and signs a release archive (adds the signed manifest that
// lists product, version and every file), so that the program accepts the archive as an update.
//
//   sign-release keygen SECRET_KEY_FILE           new key: secret half into the file (mode 0600),
//                                                 public half printed (the BRENVO_RELEASE_PUBLIC_KEY build setting)
//   sign-release public SECRET_KEY_FILE           prints the public half again
//   sign-release sign SECRET_KEY_FILE ARCHIVE VERSION [PRODUCT]
//                                                 adds release-manifest.json (product PRODUCT, default brenvoapp;
//                                                 VERSION; name, size, mode and SHA-256 of every file, the
//                                                 executable PRODUCT and files with an execute bit 0755) and
//                                                 its signature release-manifest.sig to ARCHIVE
#include <sodium.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "core/updater/manifest.h"
#include "core/updater/signature.h"
#include "platform/files.h"

namespace {

namespace fs = std::filesystem;
using core::updater::ReleaseFile;
using core::updater::ReleaseManifest;
using core::updater::SecretKey;

int Fail(const std::string& message) {
  std::fprintf(stderr, "sign-release: %s\n", message.c_str());
  return 1;
}

int Usage() {
  std::fprintf(stderr,
               "usage: sign-release keygen SECRET_KEY_FILE\n"
               "       sign-release public SECRET_KEY_FILE\n"
               "       sign-release sign SECRET_KEY_FILE ARCHIVE VERSION [PRODUCT]\n");
  return 2;
}

std::string PublicHex(const SecretKey& sk) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_ed25519_sk_to_pk(pk, sk.data());
  return core::updater::ToHex(pk, sizeof pk);
}

base::Result<SecretKey> LoadKey(const std::string& path) {
  auto text = platform::ReadFile(path);
  if (!text) return text.error();
  return core::updater::ParseSecretKey(*text);
}

int Keygen(const std::string& path) {
  if (fs::exists(path)) return Fail(path + " exists already; a release key is never overwritten");
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  SecretKey sk{};
  crypto_sign_keypair(pk, sk.data());
  if (base::Error err = platform::WriteFileAtomic(path, core::updater::ToHex(sk.data(), sk.size()) + "\n", 0600))
    return Fail(err.message());
  std::printf("%s\n", core::updater::ToHex(pk, sizeof pk).c_str());
  return 0;
}

// One file entry of the archive read whole: its manifest line.
base::Result<ReleaseFile> Describe(zip_t* z, zip_uint64_t index, const std::string& name, const std::string& product) {
  zip_file_t* in = zip_fopen_index(z, index, 0);
  if (!in) return base::Errorf("cannot read %s: %s", name, zip_strerror(z));
  core::updater::Sha256 hash;
  int64_t size = 0;
  std::vector<char> buf(1 << 16);
  for (;;) {
    zip_int64_t n = zip_fread(in, buf.data(), buf.size());
    if (n < 0) {
      std::string why = zip_file_strerror(in);
      zip_fclose(in);
      return base::Errorf("cannot read %s: %s", name, why);
    }
    if (n == 0) break;
    size += n;
    hash.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  zip_fclose(in);
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  mode_t mode = 0;
  if (zip_file_get_external_attributes(z, index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX)
    mode = static_cast<mode_t>(attributes >> 16);
  if (mode != 0 && !S_ISREG(mode)) return base::Errorf("%s is not a regular file; the program unpacks no links or special files", name);
  // The executable always gets its execute bit, whatever tool made the archive.
  const bool executable = (mode & 0111) != 0 || fs::path(name).filename() == product;
  return ReleaseFile{name, size, executable ? "0755" : "0644", hash.HexDigest()};
}

int Sign(const std::string& key_path, const std::string& archive, const std::string& version, const std::string& product) {
  auto sk = LoadKey(key_path);
  if (!sk) return Fail(sk.error().message());
  if (version.find_first_of("0123456789") == std::string::npos) return Fail("version " + version + " has no number");
  int code = 0;
  zip_t* z = zip_open(archive.c_str(), 0, &code);
  if (!z) return Fail("cannot open " + archive);
  struct Discard {
    zip_t*& z;
    ~Discard() {
      if (z) zip_discard(z);
    }
  } discard{z};

  ReleaseManifest manifest{product, version, {}};
  bool has_executable = false;
  zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* raw = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
    if (!raw) return Fail(std::string("cannot read ") + archive + ": " + zip_strerror(z));
    std::string name = raw;
    if (name == core::updater::kManifestName || name == core::updater::kManifestSignatureName || name.back() == '/') continue;
    auto file = Describe(z, static_cast<zip_uint64_t>(i), name, product);
    if (!file) return Fail(file.error().message());
    has_executable = has_executable || fs::path(name).filename() == product;
    manifest.Files.push_back(std::move(*file));
  }
  if (!has_executable) return Fail("no executable named " + product + " in " + archive);
  const std::string text = base::json::MarshalIndent(manifest) + "\n";
  // The program's own check, so that what is signed is what it accepts.
  if (auto checked = core::updater::ParseManifest(text); !checked) return Fail(checked.error().message());
  const std::string sig = core::updater::SignManifest(text, *sk);

  for (const auto& [entry, content] : {std::pair{core::updater::kManifestName, &text}, std::pair{core::updater::kManifestSignatureName, &sig}}) {
    zip_source_t* src = zip_source_buffer(z, content->data(), content->size(), 0);
    zip_int64_t index = src ? zip_file_add(z, std::string(entry).c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) {
      if (src) zip_source_free(src);
      return Fail("cannot add " + std::string(entry) + ": " + zip_strerror(z));
    }
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, (S_IFREG | 0644u) << 16);
  }
  if (zip_close(z) != 0) return Fail("cannot write " + archive + ": " + zip_strerror(z));
  z = nullptr;
  std::printf("signed %s: %s %s, %zu files\n", archive.c_str(), product.c_str(), version.c_str(), manifest.Files.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return Fail("libsodium cannot be initialised");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "keygen") return Keygen(args[1]);
  if (args.size() == 2 && args[0] == "public") {
    auto sk = LoadKey(args[1]);
    if (!sk) return Fail(sk.error().message());
    std::printf("%s\n", PublicHex(*sk).c_str());
    return 0;
  }
  if ((args.size() == 4 || args.size() == 5) && args[0] == "sign")
    return Sign(args[1], args[2], args[3], args.size() == 5 ? args[4] : "brenvoapp");
  return Usage();
}
