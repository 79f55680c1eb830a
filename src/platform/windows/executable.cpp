/*
 * Finds the running program's own path with GetModuleFileNameW, starting from a MAX_PATH buffer
 * and doubling it whenever the answer fills it, since a full buffer means the path was cut short.
 */
#include "platform/executable.h"

#include <windows.h>

#include <string>

#include "base/format.h"
#include "platform/windows/text.h"

namespace platform {

base::Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return base::Errorf("GetModuleFileName: %s", windows::ErrorText(GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      return windows::Narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace platform
