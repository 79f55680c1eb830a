#include "platform/environment.h"

#include <windows.h>

#include <cstdlib>

#include "platform/windows/text.h"

namespace platform {

std::optional<std::string> EnvValue(const std::string& name) {
  std::wstring wname = windows::Widen(name);
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    // A variable set to the empty text answers 0 without an error.
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return windows::Narrow(value);
}

void SetEnvValue(const std::string& name, const std::optional<std::string>& value) {
  // The C runtime keeps a copy of its own (getenv); both are changed.
  std::wstring wname = windows::Widen(name);
  std::wstring wvalue = value ? windows::Widen(*value) : std::wstring();
  SetEnvironmentVariableW(wname.c_str(), value ? wvalue.c_str() : nullptr);
  _wputenv_s(wname.c_str(), wvalue.c_str());
  if (value && value->empty()) SetEnvironmentVariableW(wname.c_str(), L"");  // _wputenv_s removes empty ones
}

std::vector<std::string> Environment() {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return out;
  for (const wchar_t* e = block; *e; e += wcslen(e) + 1) {
    if (*e == L'=') continue;  // the hidden per-drive folders ("=C:=C:\...")
    out.push_back(windows::Narrow(e));
  }
  FreeEnvironmentStringsW(block);
  return out;
}

}  // namespace platform
