/*
 * Reads a release ZIP through libzip in stages of trust. Open records every entry name in archive
 * order and rejects too many or duplicate names. ReadEntry pulls the manifest and its signature
 * whole under a byte cap, and UnpackRelease verifies the signature, product and version before
 * Extract writes anything. Extract first judges every entry against the manifest, then streams out
 * the listed files, hashing each as it is written. VerifyPayload later walks the unpacked folder
 * on disk and checks it against the same manifest.
 */
#include "core/updater/archive.h"

#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include "base/format.h"
#include "core/version/version.h"
#include "platform/files.h"

namespace core::updater {

namespace fs = std::filesystem;

namespace {

// Bytes per read in every streaming loop here; ReadEntry can hold up to this much beyond its limit
// before it fails.
constexpr size_t kChunk = 65536;

// Turns a zip_open error code into text; the message is copied out before the zip_error_t is
// finished.
std::string ZipErrorText(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  return text;
}

// Owns an open entry stream so it is closed on every early return; a null handle is left alone.
struct EntryFile {
  zip_file_t* f;
  ~EntryFile() {
    if (f) zip_fclose(f);
  }
};

// These two entries are read by UnpackRelease and are never unpacked by Extract.
bool IsManifestEntry(std::string_view name) { return name == kManifestName || name == kManifestSignatureName; }

}  // namespace

// names[i] is entry i, so Extract can pair names with indices without asking libzip again. The
// archive is opened read-only and is discarded rather than closed, so nothing is written back.
struct ReleaseArchive::Impl {
  zip_t* archive = nullptr;
  std::vector<std::string> names;  // in archive order
  ~Impl() {
    if (archive) zip_discard(archive);
  }

  // Fails when libzip cannot stat the entry or reports no name for it.
  base::Result<zip_stat_t> Stat(zip_uint64_t index) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
      return base::Errorf("read entry %d: %s", static_cast<int64_t>(index), zip_strerror(archive));
    return st;
  }

  // The entry's Unix file type and permission bits, 0 when it carries none.
  mode_t UnixMode(zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // For entries made on Unix, the file type and permission bits sit in the upper 16 bits of the
    // external attributes; entries from other systems yield 0, which Extract lets pass.
    if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX)
      return static_cast<mode_t>(attributes >> 16);
    return 0;
  }
};

ReleaseArchive::ReleaseArchive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReleaseArchive::~ReleaseArchive() = default;

base::Result<std::unique_ptr<ReleaseArchive>> ReleaseArchive::Open(const std::string& path, const UpdateLimits& limits) {
  auto impl = std::make_unique<Impl>();
  int code = 0;
  impl->archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!impl->archive) return base::Errorf("open %s: %s", path, ZipErrorText(code));
  zip_int64_t n = zip_get_num_entries(impl->archive, 0);
  // A negative count is libzip's error and is reported with the same message as too many entries.
  if (n < 0 || n > limits.entries) return base::Errorf("archive has more than %d entries", limits.entries);
  std::set<std::string> seen;
  for (zip_int64_t i = 0; i < n; ++i) {
    auto st = impl->Stat(static_cast<zip_uint64_t>(i));
    if (!st) return st.error();
    // Refusing duplicates makes lookup by name (zip_name_locate, Has, the manifest map) always
    // mean one entry.
    if (!seen.insert(st->name).second) return base::Errorf("archive holds %q twice", st->name);
    impl->names.emplace_back(st->name);
  }
  return std::unique_ptr<ReleaseArchive>(new ReleaseArchive(std::move(impl)));
}

bool ReleaseArchive::Has(std::string_view name) const {
  // A linear scan over at most limits.entries names.
  for (const std::string& n : impl_->names)
    if (n == name) return true;
  return false;
}

base::Result<std::string> ReleaseArchive::ReadEntry(std::string_view name, int64_t max) {
  zip_int64_t index = zip_name_locate(impl_->archive, std::string(name).c_str(), 0);
  if (index < 0) return base::Errorf("%s is missing", name);
  EntryFile in{zip_fopen_index(impl_->archive, static_cast<zip_uint64_t>(index), 0)};
  if (!in.f) return base::Errorf("open entry %s: %s", name, zip_strerror(impl_->archive));
  std::string out;
  std::vector<char> buf(kChunk);
  for (;;) {
    zip_int64_t got = zip_fread(in.f, buf.data(), buf.size());
    if (got < 0) return base::Errorf("read entry %s: %s", name, zip_file_strerror(in.f));
    if (got == 0) return out;
    out.append(buf.data(), static_cast<size_t>(got));
    // The limit applies to bytes actually read, not to the size the entry states, so a false
    // header cannot push past it by more than one chunk.
    if (static_cast<int64_t>(out.size()) > max) return base::Errorf("%s is larger than %d bytes", name, max);
  }
}

base::Error ReleaseArchive::Extract(const ReleaseManifest& manifest, const std::string& dest, const ProgressFunc& progress) {
  // The keys view the manifest's own strings, so the manifest must outlive this call.
  std::map<std::string_view, const ReleaseFile*> listed;
  for (const ReleaseFile& f : manifest.Files) listed[f.Name] = &f;
  const std::string root = platform::CleanPath(dest);

  // Every entry judged before anything is written.
  std::vector<std::pair<zip_uint64_t, const ReleaseFile*>> files;
  std::set<std::string_view> present;
  for (zip_uint64_t i = 0; i < impl_->names.size(); ++i) {
    const std::string& name = impl_->names[i];
    if (IsManifestEntry(name)) continue;
    // CleanPath resolves the name lexically under root before the filesystem is touched.
    const std::string target = platform::CleanPath(fs::path(root) / name);
    // The target must start with root plus a slash. With root /s, the name ../x cleans to /x and
    // fails, and a name that cleans to /s itself fails as well.
    if (target.compare(0, root.size() + 1, root + "/") != 0) return base::Errorf("illegal file path: %s", target);
    const mode_t mode = impl_->UnixMode(i);
    const bool is_dir = name.back() == '/';
    // An entry with Unix bits must be a regular file, or a folder whose name ends in a slash;
    // links, devices and pipes fail here. Entries without Unix bits pass.
    if (mode != 0 && !S_ISREG(mode) && !(is_dir && S_ISDIR(mode))) return base::Errorf("illegal file path: %s", target);
    if (is_dir) continue;  // folders come from the listed files' names
    auto it = listed.find(name);
    if (it == listed.end()) return base::Errorf("update file %q is not in the release manifest", name);
    auto st = impl_->Stat(i);
    if (!st) return st.error();
    // The size the archive declares must equal the manifest's before anything is written; the
    // bytes are counted again while writing.
    if (!(st->valid & ZIP_STAT_SIZE) || static_cast<int64_t>(st->size) != it->second->Size)
      return base::Errorf("update file %q does not match the release manifest", name);
    files.emplace_back(i, it->second);
    present.insert(it->first);
  }
  // Every listed file must appear as an entry, so a listed file cannot be left out unnoticed.
  for (const ReleaseFile& f : manifest.Files)
    if (!present.count(f.Name)) return base::Errorf("update file %q is missing from the archive", f.Name);

  if (progress) progress("extract", 0);
  const double n = static_cast<double>(impl_->names.size());
  size_t next = 0;
  for (zip_uint64_t i = 0; i < impl_->names.size(); ++i) {
    // files was built in rising index order, so a single cursor pairs it with this walk over all
    // entries.
    if (next < files.size() && files[next].first == i) {
      const ReleaseFile& f = *files[next++].second;
      const std::string target = platform::CleanPath(fs::path(root) / f.Name);
      // Parent folders are made here because folder entries themselves are skipped.
      if (base::Error err = platform::MakeDirs(fs::path(target).parent_path().string(), 0755)) return err;
      EntryFile in{zip_fopen_index(impl_->archive, i, 0)};
      if (!in.f) return base::Errorf("open entry %s: %s", f.Name, zip_strerror(impl_->archive));
      // The file is created with 0600; the manifest's bits are applied only after its content has
      // matched.
      auto out = platform::OutputFile::Create(target, 0600, platform::Links::kRefuse);
      if (!out) return out.error();
      Sha256 hash;
      int64_t written = 0;
      std::vector<char> buf(kChunk);
      for (;;) {
        zip_int64_t got = zip_fread(in.f, buf.data(), buf.size());
        if (got < 0) return base::Errorf("read entry %s: %s", f.Name, zip_file_strerror(in.f));
        if (got == 0) break;
        written += got;
        // Stops as soon as more bytes arrive than the manifest allows, whatever the stream would
        // still deliver.
        if (written > f.Size) return base::Errorf("update file %q does not match the release manifest", f.Name);
        std::string_view chunk(buf.data(), static_cast<size_t>(got));
        hash.Update(chunk);
        if (auto w = (*out)->Write(chunk); !w) return w.error();
      }
      // A short stream or a wrong digest fails here, after the bytes have already been written.
      if (written != f.Size || hash.HexDigest() != f.SHA256)
        return base::Errorf("update file %q does not match the release manifest", f.Name);
      if (base::Error err = (*out)->SetMode(InstallMode(f))) return err;
      if (base::Error err = (*out)->Close()) return err;
    }
    // Progress counts every entry, skipped ones included: with 4 entries it reports 25, 50, 75 and
    // 100.
    if (progress) progress("extract", static_cast<double>(i + 1) / n * 100.0);
  }
  if (progress) progress("extract", 100);
  return {};
}

base::Result<ReleaseManifest> UnpackRelease(const std::string& zip, const std::string& dest, const ReleaseExpectation& expect,
                                            const PublicKey& key, const ProgressFunc& progress, const UpdateLimits& limits) {
  auto archive = ReleaseArchive::Open(zip, limits);
  if (!archive) return archive.error();
  // Both names must be present before either is read.
  for (std::string_view name : {kManifestName, kManifestSignatureName})
    if (!(*archive)->Has(name)) return base::Errorf("update is not signed: %s is missing", name);
  auto text = (*archive)->ReadEntry(kManifestName, limits.manifest);
  if (!text) return text.error();
  // The signature is read with its fixed size as the cap; VerifyManifest then requires exactly
  // crypto_sign_BYTES.
  auto signature = (*archive)->ReadEntry(kManifestSignatureName, static_cast<int64_t>(kSignatureBytes));
  if (!signature) return signature.error();
  // The signature is checked over the exact manifest bytes before they are parsed, so unsigned
  // JSON never reaches the parser.
  if (base::Error err = VerifyManifest(*text, *signature, key)) return err;
  auto manifest = ParseManifest(*text, limits);
  if (!manifest) return manifest.error();
  if (manifest->Product != expect.product)
    return base::Errorf("update is for product %q, not %q", manifest->Product, expect.product);
  // The manifest's version must compare as 1 against the running version, meaning newer, and as 0
  // against the announced one, meaning equal.
  if (version::compareVersions(manifest->Version, expect.local) != 1)
    return base::Errorf("update version %s is not newer than %s", manifest->Version, expect.local);
  if (version::compareVersions(manifest->Version, expect.version) != 0)
    return base::Errorf("update is version %s, not the announced %s", manifest->Version, expect.version);
  if (base::Error err = (*archive)->Extract(*manifest, dest, progress)) return err;
  return manifest;
}

base::Error VerifyPayload(const ReleaseManifest& manifest, const std::string& dir) {
  std::map<std::string, const ReleaseFile*> listed;
  for (const ReleaseFile& f : manifest.Files) listed[f.Name] = &f;
  size_t found = 0;
  std::error_code ec;
  // Errors during the walk land in ec and end the loop; they are reported after it.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // symlink_status does not follow links, so a link is seen as itself and rejected as not a
    // regular file.
    auto status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(status)) continue;
    // The path is made relative to dir with "/" separators, the form manifest names take.
    const std::string rel = it->path().lexically_relative(dir).generic_string();
    auto l = listed.find(rel);
    if (!fs::is_regular_file(status) || l == listed.end())
      return base::Errorf("update file %q is not in the release manifest", rel);
    const ReleaseFile& f = *l->second;
    auto in = platform::InputFile::Open(it->path().string(), platform::Links::kRefuse);
    if (!in) return in.error();
    auto info = (*in)->Info();
    if (!info) return info.error();
    Sha256 hash;
    std::vector<char> buf(kChunk);
    int64_t size = 0;
    for (;;) {
      auto n = (*in)->Read(buf);
      if (!n) return n.error();
      if (*n == 0) break;
      size += static_cast<int64_t>(*n);
      hash.Update(std::string_view(buf.data(), *n));
    }
    if (size != f.Size || (info->mode & 07777) != InstallMode(f) || hash.HexDigest() != f.SHA256)
      return base::Errorf("update file %q does not match the release manifest", rel);
    ++found;
  }
  if (ec) return base::Errorf("read %s: %s", dir, ec.message());
  // Each path on disk is distinct and listed, so a found count equal to the manifest's count means
  // no listed file is missing.
  if (found != manifest.Files.size()) return base::errors::New("update files are missing from the staging folder");
  return {};
}

}  // namespace core::updater
