/*
 * Finds the user's standard folders. An environment variable that is set and not empty comes
 * first; otherwise the folder is asked for from the shell's known folders. The runtime folder is
 * the temporary folder, without its trailing separator.
 */
#include "platform/folders.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "base/format.h"
#include "platform/environment.h"
#include "platform/windows/text.h"

namespace platform {

namespace {

std::string Env(const char* name) { return EnvValue(name).value_or(""); }

base::Result<std::string> Known(REFKNOWNFOLDERID id, const char* name) {
  PWSTR path = nullptr;
  // KF_FLAG_DONT_VERIFY answers the path even when the folder does not exist.
  HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path);
  if (FAILED(hr)) {
    // The shell's buffer is freed on failure as well; CoTaskMemFree accepts a null pointer.
    CoTaskMemFree(path);
    return base::Errorf("known folder %s: %s", name, windows::ErrorText(static_cast<uint32_t>(hr)));
  }
  std::string out = windows::Narrow(path);
  CoTaskMemFree(path);
  return out;
}

base::Result<std::string> EnvOrKnown(const char* env, REFKNOWNFOLDERID id, const char* name) {
  if (std::string v = Env(env); !v.empty()) return v;
  return Known(id, name);
}

}  // namespace

base::Result<std::string> RoamingAppDataDir() { return EnvOrKnown("APPDATA", FOLDERID_RoamingAppData, "RoamingAppData"); }

base::Result<std::string> LocalAppDataDir() { return EnvOrKnown("LOCALAPPDATA", FOLDERID_LocalAppData, "LocalAppData"); }

base::Result<std::string> UserProfileDir() { return EnvOrKnown("USERPROFILE", FOLDERID_Profile, "Profile"); }

base::Result<std::string> DesktopDir() {
  // Desktop is built from USERPROFILE when that is set, otherwise it comes from the known folder.
  if (std::string v = Env("USERPROFILE"); !v.empty()) return v + "\\Desktop";
  return Known(FOLDERID_Desktop, "Desktop");
}

base::Result<std::string> ApplicationsDir() { return Known(FOLDERID_Programs, "Programs"); }

std::string UserRuntimeDir() {
  wchar_t tmp[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, tmp);
  std::string dir = n ? windows::Narrow(std::wstring_view(tmp, n)) : std::string();
  while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  return dir.empty() ? std::string("C:\\Windows\\Temp") : dir;
}

}  // namespace platform
