/*
 * Reads and writes the two JSON records of FileStorage. ReadRecord turns a missing file into no
 * record, and any other read or parse failure into an error. WriteRecord marshals the record, then
 * takes the storage lock and replaces the file atomically. Because the lock is recursive, a caller
 * that already holds it for a load-modify-save can still save through here.
 */
#include "core/storage/storage.h"

#include "base/format.h"
#include "base/json.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace core::storage {

namespace {

template <class T>
base::Error WriteRecord(Storage& s, const std::string& path, const T& record) {
  std::string text = base::json::MarshalIndent(record);
  // The record is marshaled before the lock is taken, so the lock covers only the file write.
  auto lock = s.Lock();
  return platform::WriteFileAtomic(path, text, 0644);
}

// The record in `path`; none when the file does not exist.
template <class T>
base::Result<std::optional<T>> ReadRecord(const std::string& path) {
  auto text = platform::ReadFile(path);
  if (!text) {
    if (platform::IsNotExist(text.error())) return std::optional<T>();
    return text.error();
  }
  auto record = base::json::Unmarshal<T>(*text);
  if (!record) return record.error();
  return std::optional<T>(std::move(*record));
}

}  // namespace

base::Error FileStorage::Clear() {
  auto lock = Lock();
  return platform::RemoveFile(file_path_);
}

base::Result<std::optional<models::UserData>> FileStorage::Load() { return ReadRecord<models::UserData>(file_path_); }

base::Result<std::optional<models::Preferences>> FileStorage::LoadPreferences() {
  auto prefs = ReadRecord<models::Preferences>(prefs_file_path_);
  // Only the preferences turn a missing file into an empty record, so a successful LoadPreferences
  // always holds a record. Load, by contrast, gives none when the user data file is absent.
  if (prefs && !*prefs) return std::optional<models::Preferences>(models::Preferences{});
  return prefs;
}

base::Error FileStorage::Save(const models::UserData* user_data) {
  if (!user_data) return base::errors::New("userData is nil");
  return WriteRecord(*this, file_path_, *user_data);
}

base::Error FileStorage::SavePreferences(const models::Preferences* prefs) {
  if (!prefs) return base::errors::New("preferences is nil");
  return WriteRecord(*this, prefs_file_path_, *prefs);
}

base::Result<std::shared_ptr<FileStorage>> NewFileStorage(std::string_view product) {
  auto config_dir = platform::RoamingAppDataDir();
  if (!config_dir) return base::Errorf("no application data folder: %w", config_dir.error());
  // For example, a data folder "/home/u/.local/share" and product "acme" give the files
  // "/home/u/.local/share/acme/userdata.json" and ".../acme/preferences.json".
  std::string dir = *config_dir + "/" + std::string(product);
  if (base::Error e = platform::MakeDirs(dir, 0755)) return e;
  return std::make_shared<FileStorage>(dir + "/" + std::string(kUserDataFile), dir + "/" + std::string(kPreferencesFile));
}

}  // namespace core::storage
