/*
 * Stores registry-style keys and values for the current user as folders and JSON files. Each
 * backslash-separated key segment becomes a lower-cased folder under the root, and a key's values
 * form one JSON object in values.json. Reads go through KeyDir, ReadValues and FindName. SetValue
 * holds an exclusive flock on the key folder for its whole read-modify-write and writes the file
 * atomically. Missing keys and values return errors with an ENOENT FileError payload, so checks
 * for missing files also match them.
 */
#include "platform/user_registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace platform {

namespace {

constexpr const char* kValuesFile = "values.json";

base::Error NotFound(std::string what) {
  return base::Error::WithPayload(std::move(what), FileError{"open", "", ENOENT});
}

// The name in `doc` that equals `name`, exactly or else without regard to letter case.
const std::string* FindName(const base::json::Dom& doc, std::string_view name) {
  // An exact match returns at once, even after a case-folded one has been seen. Otherwise the
  // first case-folded match in the object's order wins.
  const std::string* folded = nullptr;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it.key() == name) return &it.key();
    if (!folded && base::EqualFoldASCII(it.key(), name)) folded = &it.key();
  }
  return folded;
}

base::Result<base::json::Dom> ReadValues(const std::string& dir) {
  auto text = ReadFile(dir + "/" + kValuesFile);
  if (!text) return text.error();
  auto doc = base::json::Parse(*text);
  if (!doc) return base::Errorf("registry %s: %w", dir, doc.error());
  if (!doc->is_object()) return base::Errorf("registry %s: values are not an object", dir);
  return std::move(*doc);
}

// Holds an exclusive lock on a key's folder.
struct FolderLock {
  int fd = -1;
  ~FolderLock() {
    if (fd >= 0) ::close(fd);  // closing releases the lock
  }
};

}  // namespace

base::Result<UserRegistry> UserRegistry::ForCurrentUser() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // XDG_CONFIG_HOME counts only when it is an absolute path. When it is unset, empty or relative,
  // the profile's .config folder is used.
  std::string config = xdg && xdg[0] == '/' ? std::string(xdg) : std::string();
  if (config.empty()) {
    auto home = UserProfileDir();
    if (!home) return home.error();
    config = *home + "/.config";
  }
  return UserRegistry(config + "/brenvo/registry");
}

base::Result<std::string> UserRegistry::KeyDir(std::string_view key) const {
  std::string dir = root_;
  size_t start = 0;
  for (;;) {
    size_t end = key.find('\\', start);
    std::string_view seg = key.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Refusing empty, . and .. segments and those holding a slash or a zero byte keeps every key
    // under the root. For example, Software\App maps to root/software/app, and a trailing
    // backslash makes an empty segment that is refused.
    if (seg.empty() || seg == "." || seg == ".." || seg.find('/') != std::string_view::npos ||
        seg.find('\0') != std::string_view::npos)
      return base::Errorf("registry: invalid key name %q", key);
    dir += "/" + base::AsciiLower(seg);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return dir;
}

base::Result<UserRegistry::Value> UserRegistry::GetValue(std::string_view key, std::string_view name) const {
  auto dir = KeyDir(key);
  if (!dir) return dir.error();
  struct stat st {};
  // A key exists only as a folder. A folder without values.json holds a key with no values.
  if (::stat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return NotFound(base::Format("registry: key %s not found", key));
  auto doc = ReadValues(*dir);
  if (!doc) {
    if (IsNotExist(doc.error())) return NotFound(base::Format("registry: value %s of key %s not found", name, key));
    return doc.error();
  }
  const std::string* found = FindName(*doc, name);
  if (!found) return NotFound(base::Format("registry: value %s of key %s not found", name, key));
  const auto& v = (*doc)[*found];
  if (v.is_string()) return Value{Kind::kString, v.get<std::string>(), 0};
  if (v.is_number_unsigned()) return Value{Kind::kNumber, "", v.get<uint64_t>()};
  // Besides text and unsigned numbers, only an object with the single text member "expand" is
  // accepted.
  if (v.is_object() && v.size() == 1 && v.contains("expand") && v["expand"].is_string())
    return Value{Kind::kExpandString, v["expand"].get<std::string>(), 0};
  return base::Errorf("registry: value %s of key %s has an unknown type", name, key);
}

base::Result<std::string> UserRegistry::GetString(std::string_view key, std::string_view name) const {
  auto v = GetValue(key, name);
  if (!v) return v.error();
  // Expand texts count as text and are returned as stored, without expansion.
  if (v->kind == Kind::kNumber) return base::Errorf("registry: value %s of key %s is not a text", name, key);
  return std::move(v->text);
}

base::Error UserRegistry::SetValue(std::string_view key, std::string_view name, const Value& value) {
  auto dir = KeyDir(key);
  if (!dir) return dir.error();
  if (name.empty()) return base::Errorf("registry: empty value name in key %s", key);
  // Creating the folders here means setting a value also creates its key.
  if (base::Error e = MakeDirs(*dir)) return e;

  // Locking the folder itself makes SetValue calls on one key take turns. FolderLock closes the
  // descriptor on every return.
  FolderLock lock{::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (lock.fd < 0) return MakeFileError("open", *dir, errno);
  while (::flock(lock.fd, LOCK_EX) != 0)
    if (errno != EINTR) return MakeFileError("lock", *dir, errno);

  auto doc = ReadValues(*dir);
  // Any read or parse failure, not only a missing file, starts from an empty object, so unreadable
  // contents are replaced.
  base::json::Dom values = doc ? std::move(*doc) : base::json::Dom::object();
  std::string stored(name);
  // An existing name that differs only in letter case keeps its stored spelling, so no second
  // entry appears.
  if (const std::string* found = FindName(values, name)) stored = *found;
  switch (value.kind) {
    case Kind::kString: values[stored] = value.text; break;
    case Kind::kNumber: values[stored] = value.number; break;
    case Kind::kExpandString: values[stored] = base::json::Dom{{"expand", value.text}}; break;
  }
  base::json::Writer w("  ");
  w.DomValue(values);
  return WriteFileAtomic(*dir + "/" + kValuesFile, w.str(), 0600);
}

base::Error UserRegistry::DeleteKey(std::string_view key) {
  auto dir = KeyDir(key);
  if (!dir) return dir.error();
  DIR* d = ::opendir(dir->c_str());
  if (!d) return base::Error::WithPayload(base::Format("registry: delete key %s: %s", key, base::ErrnoText(errno)),
                                          FileError{"opendir", *dir, errno});
  std::vector<std::string> files;
  bool subkeys = false;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    // lstat does not follow symlinks, so a link to a folder counts as a file. An entry lstat
    // cannot read also counts as a file.
    if (::lstat((*dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) subkeys = true;
    else files.push_back(n);
  }
  ::closedir(d);
  // A key with subkeys is refused before anything is removed.
  if (subkeys) return base::Errorf("registry: delete key %s: the key has subkeys", key);
  for (const auto& n : files)
    if (::unlink((*dir + "/" + n).c_str()) != 0 && errno != ENOENT) return MakeFileError("remove", *dir + "/" + n, errno);
  if (::rmdir(dir->c_str()) != 0) return MakeFileError("remove", *dir, errno);
  return {};
}

}  // namespace platform
