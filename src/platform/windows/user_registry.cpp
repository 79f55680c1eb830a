/*
 * Reads, writes and deletes values under HKEY_CURRENT_USER, with key paths joined below root_.
 * Every call first checks the key name with KeyDir and opens the key through Key, which closes it
 * on scope exit. Errors carry a FileError payload with an errno value, so callers can test for a
 * missing key or value as they would for a missing file. Numbers and strings round-trip through
 * Value.
 */
#include "platform/user_registry.h"

#include <windows.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "platform/files.h"
#include "platform/windows/text.h"

namespace platform {

namespace {

using windows::Widen;

base::Error NotFound(std::string what) {
  // Uses the same payload shape as a missing file: operation "open", an empty path and ENOENT.
  return base::Error::WithPayload(std::move(what), FileError{"open", "", ENOENT});
}

bool IsMissing(LSTATUS status) { return status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND; }

base::Error Failed(std::string_view what, std::string_view key, LSTATUS status) {
  int err = windows::ErrnoFromError(static_cast<uint32_t>(status));
  return base::Error::WithPayload(
      base::Format("registry: %s %s: %s", what, key, windows::ErrorText(static_cast<uint32_t>(status))),
      FileError{std::string(what), std::string(key), err});
}

struct Key {
  HKEY h = nullptr;
  ~Key() {
    if (h) RegCloseKey(h);
  }
};

}  // namespace

// With an empty root, key paths start directly at HKEY_CURRENT_USER.
base::Result<UserRegistry> UserRegistry::ForCurrentUser() { return UserRegistry(""); }

// The key's path below HKEY_CURRENT_USER.
base::Result<std::string> UserRegistry::KeyDir(std::string_view key) const {
  // Rejects empty names, a leading or trailing backslash, empty parts and embedded zeros.
  // "Software\App" passes; "Software\\App" fails.
  if (key.empty() || key.front() == '\\' || key.back() == '\\' || key.find("\\\\") != std::string_view::npos ||
      key.find('\0') != std::string_view::npos)
    return base::Errorf("registry: invalid key name %q", key);
  // With root "Software\X" and key "Y", the path is "Software\X\Y".
  return root_.empty() ? std::string(key) : root_ + "\\" + std::string(key);
}

base::Result<UserRegistry::Value> UserRegistry::GetValue(std::string_view key, std::string_view name) const {
  auto path = KeyDir(key);
  if (!path) return path.error();
  Key k;
  LSTATUS st = RegOpenKeyExW(HKEY_CURRENT_USER, Widen(*path).c_str(), 0, KEY_QUERY_VALUE, &k.h);
  // A missing key returns the ENOENT payload, not a registry error.
  if (IsMissing(st)) return NotFound(base::Format("registry: key %s not found", key));
  if (st != ERROR_SUCCESS) return Failed("open", key, st);
  std::wstring wname = Widen(name);
  DWORD type = 0;
  DWORD size = 0;
  // With no buffer, this call only reports the value's type and size in bytes.
  st = RegQueryValueExW(k.h, wname.c_str(), nullptr, &type, nullptr, &size);
  if (IsMissing(st)) return NotFound(base::Format("registry: value %s of key %s not found", name, key));
  if (st != ERROR_SUCCESS) return Failed("read", key, st);
  // The buffer is rounded up to whole wide characters plus one spare zero, so a string stored
  // without a terminator still ends in zero. It also fits numbers: 4 bytes give 3 characters (6
  // bytes), and 8 bytes give 5 characters (10 bytes).
  std::wstring data((size + 1) / sizeof(wchar_t) + 1, L'\0');
  st = RegQueryValueExW(k.h, wname.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
  if (st != ERROR_SUCCESS) return Failed("read", key, st);
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      // `size` now holds the bytes actually read. Trailing zeros, including any stored terminator,
      // are removed.
      data.resize(size / sizeof(wchar_t));
      while (!data.empty() && data.back() == L'\0') data.pop_back();
      return Value{type == REG_SZ ? Kind::kString : Kind::kExpandString, windows::Narrow(data), 0};
    }
    case REG_DWORD: {
      DWORD v = 0;
      std::memcpy(&v, data.data(), sizeof v);
      return Value{Kind::kNumber, "", v};
    }
    case REG_QWORD: {
      uint64_t v = 0;
      std::memcpy(&v, data.data(), sizeof v);
      return Value{Kind::kNumber, "", v};
    }
    default:
      return base::Errorf("registry: value %s of key %s has an unknown type", name, key);
  }
}

base::Result<std::string> UserRegistry::GetString(std::string_view key, std::string_view name) const {
  auto v = GetValue(key, name);
  if (!v) return v.error();
  // Expandable strings are returned as stored, without expanding their variables.
  if (v->kind == Kind::kNumber) return base::Errorf("registry: value %s of key %s is not a text", name, key);
  return std::move(v->text);
}

base::Error UserRegistry::SetValue(std::string_view key, std::string_view name, const Value& value) {
  auto path = KeyDir(key);
  if (!path) return path.error();
  // An empty name is refused rather than addressing the key's unnamed value.
  if (name.empty()) return base::Errorf("registry: empty value name in key %s", key);
  Key k;
  // Creates any missing keys along the path, or opens the key if it already exists.
  LSTATUS st = RegCreateKeyExW(HKEY_CURRENT_USER, Widen(*path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &k.h, nullptr);
  if (st != ERROR_SUCCESS) return Failed("create", key, st);
  std::wstring wname = Widen(name);
  switch (value.kind) {
    case Kind::kString:
    case Kind::kExpandString: {
      std::wstring text = Widen(value.text);
      st = RegSetValueExW(k.h, wname.c_str(), 0, value.kind == Kind::kString ? REG_SZ : REG_EXPAND_SZ,
                          reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
      break;
    }
    case Kind::kNumber:
      // 4294967295 is stored as REG_DWORD and 4294967296 as REG_QWORD. Both read back as kNumber.
      if (value.number <= 0xFFFFFFFFu) {
        DWORD v = static_cast<DWORD>(value.number);
        st = RegSetValueExW(k.h, wname.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
      } else {
        uint64_t v = value.number;
        st = RegSetValueExW(k.h, wname.c_str(), 0, REG_QWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
      }
      break;
  }
  if (st != ERROR_SUCCESS) return Failed("write", key, st);
  return {};
}

base::Error UserRegistry::DeleteKey(std::string_view key) {
  auto path = KeyDir(key);
  if (!path) return path.error();
  Key k;
  LSTATUS st = RegOpenKeyExW(HKEY_CURRENT_USER, Widen(*path).c_str(), 0, KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS, &k.h);
  // Unlike GetValue, a missing key is reported as a failure. Its payload still maps to ENOENT.
  if (st != ERROR_SUCCESS) return Failed("delete key", key, st);
  DWORD subkeys = 0;
  st = RegQueryInfoKeyW(k.h, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                        nullptr, nullptr);
  if (st != ERROR_SUCCESS) return Failed("delete key", key, st);
  // Only a key with no subkeys is deleted; otherwise an error without a payload is returned.
  if (subkeys) return base::Errorf("registry: delete key %s: the key has subkeys", key);
  st = RegDeleteKeyW(HKEY_CURRENT_USER, Widen(*path).c_str());
  if (st != ERROR_SUCCESS) return Failed("delete key", key, st);
  return {};
}

}  // namespace platform
