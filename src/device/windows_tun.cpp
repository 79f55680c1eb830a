/*
 * Runs a Wintun session as the device's TUN. The library is loaded with every entry point resolved
 * up front, Create opens the adapter and starts its session, and Read, Write and Wait copy packets
 * out of and into the session's rings. Each of those three calls registers itself through Use.
 * Close sets the closed flag, wakes any Wait, waits until no call remains, and only then ends the
 * session and closes the adapter. The Library is shared, so it stays loaded while any tun holds
 * it.
 */
#include "device/windows_tun.h"

#include <cstring>
#include <thread>

#include "base/format.h"

namespace device {

namespace {

// The first call measures the UTF-16 length and the second fills it. With an explicit input length
// no terminator is written, and an empty input returns before either call.
std::wstring Widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Asks the system for the English message for code and trims trailing CR, LF and periods. An empty
// result, as when FormatMessageA finds nothing and returns 0, becomes "Windows error N".
std::string ErrorText(DWORD code) {
  char buf[256] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                           MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buf, sizeof buf, nullptr);
  std::string text(buf, n);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
  return text.empty() ? "Windows error " + std::to_string(code) : text;
}

// Counts a call under way for Close to wait out; false once closed.
class Use {
 public:
  // The count goes up before closed is read. Close sets closed before it waits for the count to
  // reach zero, so either Close waits for this call or this call sees closed.
  Use(std::atomic<int>& users, const std::atomic<bool>& closed) : users_(users) {
    users_.fetch_add(1);
    ok_ = !closed.load();
  }
  ~Use() { users_.fetch_sub(1); }
  bool ok() const { return ok_; }

 private:
  std::atomic<int>& users_;
  bool ok_;
};

}  // namespace

namespace wintun {

base::Result<std::shared_ptr<Library>> Library::Load(const std::wstring& path) {
  std::string shown(path.begin(), path.end());
  HMODULE m = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!m) return base::Errorf("load %s: %s", shown, ErrorText(GetLastError()));
  std::shared_ptr<Library> lib(new Library(m));
  Api& a = lib->api_;
  auto find = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(reinterpret_cast<void*>(GetProcAddress(m, name)));
    return fn != nullptr;
  };
  // Every lookup runs while the array is built, so the error names the first missing entry in this
  // order. Returning early drops lib, which frees the module.
  const struct {
    bool found;
    const char* name;
  } entries[] = {
      {find(a.CreateAdapter, "WintunCreateAdapter"), "WintunCreateAdapter"},
      {find(a.OpenAdapter, "WintunOpenAdapter"), "WintunOpenAdapter"},
      {find(a.CloseAdapter, "WintunCloseAdapter"), "WintunCloseAdapter"},
      {find(a.DeleteDriver, "WintunDeleteDriver"), "WintunDeleteDriver"},
      {find(a.GetAdapterLUID, "WintunGetAdapterLUID"), "WintunGetAdapterLUID"},
      {find(a.GetRunningDriverVersion, "WintunGetRunningDriverVersion"), "WintunGetRunningDriverVersion"},
      {find(a.SetLogger, "WintunSetLogger"), "WintunSetLogger"},
      {find(a.StartSession, "WintunStartSession"), "WintunStartSession"},
      {find(a.EndSession, "WintunEndSession"), "WintunEndSession"},
      {find(a.GetReadWaitEvent, "WintunGetReadWaitEvent"), "WintunGetReadWaitEvent"},
      {find(a.ReceivePacket, "WintunReceivePacket"), "WintunReceivePacket"},
      {find(a.ReleaseReceivePacket, "WintunReleaseReceivePacket"), "WintunReleaseReceivePacket"},
      {find(a.AllocateSendPacket, "WintunAllocateSendPacket"), "WintunAllocateSendPacket"},
      {find(a.SendPacket, "WintunSendPacket"), "WintunSendPacket"},
  };
  for (const auto& e : entries)
    if (!e.found) return base::Errorf("%s: no entry point %s", shown, e.name);
  return lib;
}

std::wstring Library::DefaultPath() {
  std::wstring exe(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
  // GetModuleFileNameW returns 0 on failure, which leaves an empty path and the bare file name as
  // the result.
  exe.resize(n);
  size_t slash = exe.find_last_of(L"\\/");
  return (slash == std::wstring::npos ? std::wstring() : exe.substr(0, slash + 1)) + L"wintun.dll";
}

Library::~Library() { FreeLibrary(module_); }

}  // namespace wintun

base::Result<std::unique_ptr<WintunTun>> WintunTun::Create(std::shared_ptr<wintun::Library> library,
                                                           const std::string& name, int mtu, const Options& options) {
  const wintun::Api& api = library->api();
  std::unique_ptr<WintunTun> t(new WintunTun());
  t->library_ = std::move(library);
  t->name_ = name;
  t->mtu_ = mtu;
  t->adapter_ = api.CreateAdapter(Widen(name).c_str(), Widen(options.tunnel_type).c_str(), options.guid);
  if (!t->adapter_) return base::Errorf("Error creating interface: %s", ErrorText(GetLastError()));
  api.GetAdapterLUID(t->adapter_, &t->luid_);
  t->session_ = api.StartSession(t->adapter_, options.ring_capacity);
  if (!t->session_) {
    // Captured before CloseAdapter, which may change the last error.
    DWORD err = GetLastError();
    api.CloseAdapter(std::exchange(t->adapter_, nullptr));
    return base::Errorf("Error starting session: %s", ErrorText(err));
  }
  t->read_event_ = api.GetReadWaitEvent(t->session_);
  // Manual reset, so once Close sets it, it stays signalled for every Wait. On the early return
  // below, the destructor's Close ends the session and closes the adapter.
  t->closed_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!t->closed_event_) return base::Errorf("Error starting session: %s", ErrorText(GetLastError()));
  return t;
}

WintunTun::~WintunTun() {
  Close();
  if (closed_event_) CloseHandle(closed_event_);
}

base::Result<size_t> WintunTun::Read(std::span<Packet> pkts) {
  Use use(users_, closed_);
  if (!use.ok()) return base::errors::New("tun is closed");
  const wintun::Api& api = library_->api();
  size_t n = 0;
  while (n < pkts.size()) {
    DWORD size = 0;
    BYTE* p = api.ReceivePacket(session_, &size);
    if (!p) {
      DWORD err = GetLastError();
      // An empty ring ends the batch, even with 0 packets read.
      if (err == ERROR_NO_MORE_ITEMS) break;
      if (n > 0) break;  // the error comes with the next read
      if (err == ERROR_HANDLE_EOF) return base::errors::New("tun is closed");
      return base::Errorf("read packet: %s", ErrorText(err));
    }
    Packet& out = pkts[n];
    // A packet that does not fit behind out.off is released unread, and the same slot takes the
    // next packet.
    if (out.off + size <= kBufferSize) {
      std::memcpy(out.buf + out.off, p, size);
      out.len = size;
      ++n;
    }
    api.ReleaseReceivePacket(session_, p);
  }
  return n;
}

base::Result<void> WintunTun::Wait() {
  Use use(users_, closed_);
  if (!use.ok()) return base::errors::New("tun is closed");
  // When several events are signalled, the wait reports the lowest index, so a close wins over
  // pending packets.
  HANDLE events[2] = {closed_event_, read_event_};
  DWORD got = WaitForMultipleObjects(2, events, FALSE, INFINITE);
  if (got == WAIT_OBJECT_0 + 1) return {};
  if (got == WAIT_OBJECT_0) return base::errors::New("tun is closed");
  return base::Errorf("wait for packets: %s", ErrorText(GetLastError()));
}

base::Result<void> WintunTun::Write(std::span<Packet> pkts) {
  Use use(users_, closed_);
  if (!use.ok()) return base::errors::New("tun is closed");
  const wintun::Api& api = library_->api();
  for (const Packet& pkt : pkts) {
    // Empty packets are skipped. A packet that is too large stops the batch with an error after
    // the packets before it were already queued.
    if (pkt.len == 0) continue;
    if (pkt.len > wintun::kMaxPacketSize) return base::Errorf("write packet: %d bytes is too large", pkt.len);
    BYTE* p = api.AllocateSendPacket(session_, static_cast<DWORD>(pkt.len));
    if (!p) {
      DWORD err = GetLastError();
      // A full send ring drops only this packet and counts it.
      if (err == ERROR_BUFFER_OVERFLOW) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      if (err == ERROR_HANDLE_EOF) return base::errors::New("tun is closed");
      return base::Errorf("write packet: %s", ErrorText(err));
    }
    std::memcpy(p, pkt.data(), pkt.len);
    api.SendPacket(session_, p);
  }
  return {};
}

void WintunTun::Close() {
  // The mutex keeps concurrent Close calls apart, and exchange makes the teardown run once.
  std::lock_guard lk(close_mu_);
  if (closed_.exchange(true)) return;
  // The event is set before waiting on users, since a Wait blocked on the read event would
  // otherwise keep users above zero for ever.
  if (closed_event_) SetEvent(closed_event_);
  // A session must not end under a call that uses it.
  while (users_.load() != 0) std::this_thread::yield();
  const wintun::Api& api = library_->api();
  if (session_) api.EndSession(std::exchange(session_, nullptr));
  if (adapter_) api.CloseAdapter(std::exchange(adapter_, nullptr));
}

}  // namespace device
