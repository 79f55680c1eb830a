// The per-user registry of the program: keys named like registry keys ("SOFTWARE\brenvoapp",
// backslash-separated, matched without regard to letter case) holding named values. On this
// system it is a small file store under the user's configuration folder: each key is a folder
// below the root, its values one JSON document "values.json" in it, replaced atomically on every
// change. A text value is a JSON string, a number a JSON number, an expandable text an object
// {"expand": "..."}. On Windows it is the registry itself: keys below HKEY_CURRENT_USER (below the
// root key, when one is given), texts REG_SZ, expandable texts REG_EXPAND_SZ, numbers REG_DWORD
// (REG_QWORD past 32 bits).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace platform {

class UserRegistry {
 public:
  enum class Kind { kString, kExpandString, kNumber };
  struct Value {
    Kind kind = Kind::kString;
    std::string text;     // kString, kExpandString
    uint64_t number = 0;  // kNumber
  };

  // The store of the current user: $XDG_CONFIG_HOME/brenvo/registry when that variable holds an
  // absolute path, else .config/brenvo/registry in the user's home.
  static base::Result<UserRegistry> ForCurrentUser();
  explicit UserRegistry(std::string root) : root_(std::move(root)) {}

  // A missing key or value is an error for which platform::IsNotExist answers true.
  base::Result<Value> GetValue(std::string_view key, std::string_view name) const;
  // A text or expandable text value, unchanged (not expanded); a value of another type is an error.
  base::Result<std::string> GetString(std::string_view key, std::string_view name) const;

  // Creates the key with its missing parents and sets the value. Changes of one key are
  // serialised, also between processes. A values document that cannot be read is replaced.
  base::Error SetValue(std::string_view key, std::string_view name, const Value& value);
  base::Error SetString(std::string_view key, std::string_view name, std::string text) {
    return SetValue(key, name, Value{Kind::kString, std::move(text), 0});
  }

  // Deletes the key with its values. A key with subkeys is left alone and answers an error; a
  // missing key answers an error for which IsNotExist is true.
  base::Error DeleteKey(std::string_view key);

  const std::string& root() const { return root_; }

 private:
  base::Result<std::string> KeyDir(std::string_view key) const;
  std::string root_;
};

}  // namespace platform
