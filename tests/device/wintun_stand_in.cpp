// A stand-in for wintun.dll, built by the tests, since the real driver cannot run here: the same
// entry points over in-memory rings, and a few of its own (StandIn*) through which a test plays the
// system's side of the adapter and checks what the program left open.
#include <windows.h>
#include <ifdef.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Adapter {
  std::wstring name, type;
  GUID guid{};
  bool has_guid = false;
  NET_LUID luid{};
};

struct Session {
  Adapter* adapter = nullptr;
  HANDLE read_event = nullptr;
  std::deque<std::vector<BYTE>> inbound;    // from the system, for the program to receive
  std::deque<std::vector<BYTE>> outbound;   // sent by the program
  std::vector<std::vector<BYTE>*> lent;     // received and not yet released
  std::vector<std::vector<BYTE>*> allocated;  // allocated for sending, not yet sent
  size_t send_room = SIZE_MAX;              // packets the send ring takes before it is full
  bool eof = false;
};

std::mutex mu;
int adapters_open = 0;
int sessions_open = 0;
uint64_t next_luid = 1;
Adapter* last_adapter = nullptr;
Session* last_session = nullptr;

bool PowerOfTwo(DWORD v) { return v && !(v & (v - 1)); }

}  // namespace

#define EXPORT extern "C" __declspec(dllexport)

EXPORT Adapter* WINAPI WintunCreateAdapter(LPCWSTR name, LPCWSTR type, const GUID* guid) {
  if (!name || !*name || !type) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard lk(mu);
  auto* a = new Adapter{name, type, guid ? *guid : GUID{}, guid != nullptr, {}};
  a->luid.Value = next_luid++;
  ++adapters_open;
  last_adapter = a;
  return a;
}

EXPORT Adapter* WINAPI WintunOpenAdapter(LPCWSTR) {
  SetLastError(ERROR_FILE_NOT_FOUND);
  return nullptr;
}

EXPORT void WINAPI WintunCloseAdapter(Adapter* a) {
  std::lock_guard lk(mu);
  if (last_adapter == a) last_adapter = nullptr;
  delete a;
  --adapters_open;
}

EXPORT BOOL WINAPI WintunDeleteDriver() { return TRUE; }

EXPORT void WINAPI WintunGetAdapterLUID(Adapter* a, NET_LUID* luid) { *luid = a->luid; }

EXPORT DWORD WINAPI WintunGetRunningDriverVersion() { return 0x000E0001; }

EXPORT void WINAPI WintunSetLogger(void*) {}

EXPORT Session* WINAPI WintunStartSession(Adapter* a, DWORD capacity) {
  if (capacity < 0x20000 || capacity > 0x4000000 || !PowerOfTwo(capacity)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard lk(mu);
  auto* s = new Session;
  s->adapter = a;
  s->read_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ++sessions_open;
  last_session = s;
  return s;
}

EXPORT void WINAPI WintunEndSession(Session* s) {
  std::lock_guard lk(mu);
  CloseHandle(s->read_event);
  for (auto* p : s->lent) delete p;
  for (auto* p : s->allocated) delete p;
  if (last_session == s) last_session = nullptr;
  delete s;
  --sessions_open;
}

EXPORT HANDLE WINAPI WintunGetReadWaitEvent(Session* s) { return s->read_event; }

EXPORT BYTE* WINAPI WintunReceivePacket(Session* s, DWORD* size) {
  std::lock_guard lk(mu);
  if (s->eof) {
    SetLastError(ERROR_HANDLE_EOF);
    return nullptr;
  }
  if (s->inbound.empty()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return nullptr;
  }
  auto* p = new std::vector<BYTE>(std::move(s->inbound.front()));
  s->inbound.pop_front();
  s->lent.push_back(p);
  *size = static_cast<DWORD>(p->size());
  return p->data();
}

EXPORT void WINAPI WintunReleaseReceivePacket(Session* s, const BYTE* packet) {
  std::lock_guard lk(mu);
  for (size_t i = 0; i < s->lent.size(); ++i) {
    if (s->lent[i]->data() == packet) {
      delete s->lent[i];
      s->lent.erase(s->lent.begin() + static_cast<long>(i));
      return;
    }
  }
}

EXPORT BYTE* WINAPI WintunAllocateSendPacket(Session* s, DWORD size) {
  std::lock_guard lk(mu);
  if (s->eof) {
    SetLastError(ERROR_HANDLE_EOF);
    return nullptr;
  }
  if (size > 0xFFFF) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (s->outbound.size() + s->allocated.size() >= s->send_room) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return nullptr;
  }
  auto* p = new std::vector<BYTE>(size);
  s->allocated.push_back(p);
  return p->data();
}

EXPORT void WINAPI WintunSendPacket(Session* s, const BYTE* packet) {
  std::lock_guard lk(mu);
  for (size_t i = 0; i < s->allocated.size(); ++i) {
    if (s->allocated[i]->data() == packet) {
      s->outbound.push_back(std::move(*s->allocated[i]));
      delete s->allocated[i];
      s->allocated.erase(s->allocated.begin() + static_cast<long>(i));
      return;
    }
  }
}

// The system's side.

// The last session started and not ended.
EXPORT Session* StandInLastSession() {
  std::lock_guard lk(mu);
  return last_session;
}

EXPORT void StandInInject(Session* s, const BYTE* data, DWORD size) {
  std::lock_guard lk(mu);
  s->inbound.emplace_back(data, data + size);
  SetEvent(s->read_event);
}

// The oldest packet the program sent into `out` (at most `room` bytes); its size, 0 when none is left.
EXPORT DWORD StandInTake(Session* s, BYTE* out, DWORD room) {
  std::lock_guard lk(mu);
  if (s->outbound.empty()) return 0;
  std::vector<BYTE> p = std::move(s->outbound.front());
  s->outbound.pop_front();
  DWORD n = static_cast<DWORD>(p.size() < room ? p.size() : room);
  std::memcpy(out, p.data(), n);
  return n;
}

EXPORT void StandInSetSendRoom(Session* s, DWORD packets) {
  std::lock_guard lk(mu);
  s->send_room = packets;
}

// The adapter going away under the session, as when the driver is removed.
EXPORT void StandInEndOfFile(Session* s) {
  std::lock_guard lk(mu);
  s->eof = true;
  SetEvent(s->read_event);
}

// Received packets not released yet.
EXPORT DWORD StandInLent(Session* s) {
  std::lock_guard lk(mu);
  return static_cast<DWORD>(s->lent.size());
}

EXPORT int StandInAdaptersOpen() {
  std::lock_guard lk(mu);
  return adapters_open;
}

EXPORT int StandInSessionsOpen() {
  std::lock_guard lk(mu);
  return sessions_open;
}

// The last adapter created and still open: its name, tunnel type and requested GUID.
EXPORT BOOL StandInLastAdapter(wchar_t* name, wchar_t* type, DWORD room, GUID* guid, BOOL* has_guid) {
  std::lock_guard lk(mu);
  if (!last_adapter) return FALSE;
  lstrcpynW(name, last_adapter->name.c_str(), static_cast<int>(room));
  lstrcpynW(type, last_adapter->type.c_str(), static_cast<int>(room));
  *guid = last_adapter->guid;
  *has_guid = last_adapter->has_guid;
  return TRUE;
}
