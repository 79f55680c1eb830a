#include <windows.h>

#include "device/thread_name.h"

namespace device {

void NameThisThread(const char* name) {
  // Windows 10 1607 and later; looked up at run time so that systems without it run on.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (!set) return;
  wchar_t wide[64];
  int n = MultiByteToWideChar(CP_UTF8, 0, name, -1, wide, 63);
  wide[n > 0 ? n - 1 : 0] = L'\0';
  set(GetCurrentThread(), wide);
}

}  // namespace device
