// The Wintun library's functions (wintun.dll, API of version 0.14), declared from its public
// documentation and looked up at run time: the program carries no import library for it.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "base/result.h"

namespace device::wintun {

using Adapter = struct AdapterType*;
using Session = struct SessionType*;

// Ring capacity of a session: a power of two from 128 KiB to 64 MiB.
inline constexpr DWORD kMinRingCapacity = 0x20000;
inline constexpr DWORD kMaxRingCapacity = 0x4000000;
inline constexpr DWORD kMaxPacketSize = 0xFFFF;

enum class LogLevel : int { kInfo = 0, kWarn = 1, kError = 2 };
using LoggerCallback = void(CALLBACK*)(LogLevel level, DWORD64 timestamp, LPCWSTR message);

// The entry points, all WINAPI.
struct Api {
  Adapter(WINAPI* CreateAdapter)(LPCWSTR name, LPCWSTR tunnel_type, const GUID* requested_guid);
  Adapter(WINAPI* OpenAdapter)(LPCWSTR name);
  void(WINAPI* CloseAdapter)(Adapter adapter);
  BOOL(WINAPI* DeleteDriver)();
  void(WINAPI* GetAdapterLUID)(Adapter adapter, NET_LUID* luid);
  DWORD(WINAPI* GetRunningDriverVersion)();
  void(WINAPI* SetLogger)(LoggerCallback logger);
  Session(WINAPI* StartSession)(Adapter adapter, DWORD capacity);
  void(WINAPI* EndSession)(Session session);
  HANDLE(WINAPI* GetReadWaitEvent)(Session session);
  BYTE*(WINAPI* ReceivePacket)(Session session, DWORD* packet_size);
  void(WINAPI* ReleaseReceivePacket)(Session session, const BYTE* packet);
  BYTE*(WINAPI* AllocateSendPacket)(Session session, DWORD packet_size);
  void(WINAPI* SendPacket)(Session session, const BYTE* packet);
};

// The loaded library; unloaded with the last reference.
class Library {
 public:
  // Loads the library at `path` (absolute; the program writes wintun.dll beside its executable)
  // with LoadLibraryExW and LOAD_LIBRARY_SEARCH_SYSTEM32, so that what the library itself loads
  // comes from the system folder only, and finds every entry point: "load PATH: reason",
  // "PATH: no entry point NAME".
  static base::Result<std::shared_ptr<Library>> Load(const std::wstring& path);
  // wintun.dll beside the running executable.
  static std::wstring DefaultPath();
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  const Api& api() const { return api_; }

 private:
  explicit Library(HMODULE module) : module_(module) {}
  HMODULE module_;
  Api api_{};
};

}  // namespace device::wintun
