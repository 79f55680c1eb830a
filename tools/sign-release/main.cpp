// sign-release: makes the release key and signs the executable inside a release archive, so that
// the program accepts the archive as an update.
//
//   sign-release keygen SECRET_KEY_FILE           new key: secret half into the file (mode 0600),
//                                                 public half printed (the BRENVO_RELEASE_PUBLIC_KEY build setting)
//   sign-release public SECRET_KEY_FILE           prints the public half again
//   sign-release sign SECRET_KEY_FILE ARCHIVE [NAME]
//                                                 signs the executable the program would pick from ARCHIVE
//                                                 (preferring NAME, default brenvoapp) and adds NAME.sig beside it
#include <sodium.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/updater/apply.h"
#include "core/updater/signature.h"
#include "platform/files.h"

namespace {

namespace fs = std::filesystem;
using core::updater::SecretKey;

int Fail(const std::string& message) {
  std::fprintf(stderr, "sign-release: %s\n", message.c_str());
  return 1;
}

int Usage() {
  std::fprintf(stderr,
               "usage: sign-release keygen SECRET_KEY_FILE\n"
               "       sign-release public SECRET_KEY_FILE\n"
               "       sign-release sign SECRET_KEY_FILE ARCHIVE [NAME]\n");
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

int Sign(const std::string& key_path, const std::string& archive, const std::string& name) {
  auto sk = LoadKey(key_path);
  if (!sk) return Fail(sk.error().message());
  // Unpacked by the program's own rules, so the signed file is the one the program will check.
  std::string tmp = (fs::temp_directory_path() / "sign-release-XXXXXX").string();
  if (!::mkdtemp(tmp.data())) return Fail("cannot make a temporary folder");
  struct Remove {
    std::string dir;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remove{tmp};
  if (base::Error err = core::updater::Unzip(archive, tmp, nullptr)) return Fail(err.message());
  auto exe = core::updater::FindNewExecutable(tmp, name);
  if (!exe) return Fail(exe.error().message());
  auto sig = core::updater::SignFile(*exe, *sk);
  if (!sig) return Fail(sig.error().message());
  std::string entry = fs::path(*exe).lexically_relative(tmp).string() + std::string(core::updater::kSignatureSuffix);

  int code = 0;
  zip_t* z = zip_open(archive.c_str(), 0, &code);
  if (!z) return Fail("cannot open " + archive);
  zip_source_t* src = zip_source_buffer(z, sig->data(), sig->size(), 0);
  if (!src || zip_file_add(z, entry.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
    if (src) zip_source_free(src);
    std::string why = zip_strerror(z);
    zip_discard(z);
    return Fail("cannot add " + entry + ": " + why);
  }
  if (zip_close(z) != 0) {
    std::string why = zip_strerror(z);
    zip_discard(z);
    return Fail("cannot write " + archive + ": " + why);
  }
  std::printf("signed %s in %s\n", fs::path(*exe).lexically_relative(tmp).c_str(), archive.c_str());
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
  if ((args.size() == 3 || args.size() == 4) && args[0] == "sign")
    return Sign(args[1], args[2], args.size() == 4 ? args[3] : "brenvoapp");
  return Usage();
}
