// The two per-user files of a product: the user data file ("userdata.json", the signed-in
// subscription) and the preferences file ("preferences.json"), both in the product's folder of the
// roaming application-data folder. Files hold the record as JSON indented by two blanks, keys in
// declared order, without a final line feed, and are replaced atomically on every save.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "core/models/models.h"

namespace core::storage {

inline constexpr std::string_view kUserDataFile = "userdata.json";
inline constexpr std::string_view kPreferencesFile = "preferences.json";

class Storage {
 public:
  virtual ~Storage() = default;

  // Deletes the user data file; a file that is already gone reports the system's not-found error.
  virtual base::Error Clear() = 0;
  // No data and no error when nobody is signed in.
  virtual base::Result<std::optional<models::UserData>> Load() = 0;
  virtual base::Result<std::optional<models::Preferences>> LoadPreferences() = 0;
  // A null record is an error ("userData is nil", "preferences is nil").
  virtual base::Error Save(const models::UserData* user_data) = 0;
  virtual base::Error SavePreferences(const models::Preferences* prefs) = 0;

  // The storage's one lock. Every write takes it; a load-modify-save holds it throughout, so two
  // updates never overwrite each other. It may be taken again by the thread that holds it.
  std::unique_lock<std::recursive_mutex> Lock() { return std::unique_lock(mu_); }

 private:
  std::recursive_mutex mu_;
};

class FileStorage : public Storage {
 public:
  FileStorage(std::string file_path, std::string prefs_file_path)
      : file_path_(std::move(file_path)), prefs_file_path_(std::move(prefs_file_path)) {}

  base::Error Clear() override;
  base::Result<std::optional<models::UserData>> Load() override;
  // A missing file gives an empty record.
  base::Result<std::optional<models::Preferences>> LoadPreferences() override;
  base::Error Save(const models::UserData* user_data) override;
  base::Error SavePreferences(const models::Preferences* prefs) override;

  const std::string& file_path() const { return file_path_; }              // the user data file
  const std::string& prefs_file_path() const { return prefs_file_path_; }  // the preferences file

 private:
  const std::string file_path_;
  const std::string prefs_file_path_;
};

// The storage of `product` in the roaming application-data folder (APPDATA, else the XDG data
// folder); creates the product's folder (mode 0755) with its missing parents.
base::Result<std::shared_ptr<FileStorage>> NewFileStorage(std::string_view product);

}  // namespace core::storage
