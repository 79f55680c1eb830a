/*
 * Keeps one running copy per folder and id within the user's session through named kernel objects
 * whose names come from ObjectName. Take creates the ".lock" mutex, and if that name already
 * exists it returns an empty pointer. The holder calls Serve, which creates the ".request" and
 * ".answer" events and a thread that answers each request. A second copy calls NotifyRunningCopy,
 * which takes the ".ask" mutex so askers go one at a time, signals the request and waits for the
 * answer. The destructor sets the stop event, joins the thread and closes the handles.
 */
#include "platform/single_instance.h"

#include <windows.h>

#include <cwctype>

#include "base/format.h"
#include "platform/files.h"
#include "platform/windows/text.h"

namespace platform {

namespace {

// "Local\ID-HASH": the session's namespace; the folder's hash keeps locks of other folders apart.
std::string ObjectName(const std::string& dir, const std::string& id) {
  uint64_t h = 14695981039346656037ull;  // FNV-1a over the folder, letter case folded
  for (wchar_t c : windows::Widen(dir)) {
    // Mapping '/' to '\' and lower-casing makes "C:/Data" and "c:\data" hash alike, so both give
    // the same object names.
    h ^= static_cast<uint64_t>(std::towlower(c == L'/' ? L'\\' : c));
    h *= 1099511628211ull;
  }
  return base::Format("Local\\%s-%016x", id, h);
}

std::wstring Object(const std::string& name, const char* suffix) { return windows::Widen(name + suffix); }

base::Error LastError(std::string_view what, const std::string& name) {
  return base::Errorf("single instance: %s %q: %s", what, name, windows::ErrorText(GetLastError()));
}

HANDLE AsHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

base::Result<std::unique_ptr<SingleInstanceLock>> SingleInstanceLock::Take(const std::string& dir,
                                                                           const std::string& id) {
  if (base::Error err = MakeDirs(dir, 0700)) return base::Errorf("single instance: cannot create folder %q: %w", dir, err);
  std::string name = ObjectName(dir, id);
  // The mutex's existence is the lock (it lives while a handle to it is open, so a copy that ends
  // however it ends frees it); owning it would tie the lock to one thread.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, Object(name, ".lock").c_str());
  if (!mutex) return LastError("cannot create", name);
  // The handle is valid but names an existing mutex, so another copy holds the lock. An empty
  // pointer, not an error, reports that.
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return std::unique_ptr<SingleInstanceLock>();
  }
  return std::unique_ptr<SingleInstanceLock>(new SingleInstanceLock(reinterpret_cast<intptr_t>(mutex), name));
}

base::Error SingleInstanceLock::NotifyRunningCopy(const std::string& dir, const std::string& id,
                                                  std::chrono::milliseconds limit) {
  std::string name = ObjectName(dir, id);
  auto until = std::chrono::steady_clock::now() + limit;
  // One asking copy at a time, so that an answer belongs to its request.
  HANDLE turn = CreateMutexW(nullptr, FALSE, Object(name, ".ask").c_str());
  if (!turn) return LastError("cannot create", name);
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    return static_cast<DWORD>(ms > 0 ? ms : 0);
  };
  DWORD got = WaitForSingleObject(turn, left());
  // WAIT_ABANDONED means the previous asker ended while holding the mutex; this caller now owns it
  // all the same.
  if (got != WAIT_OBJECT_0 && got != WAIT_ABANDONED) {
    CloseHandle(turn);
    return base::Errorf("single instance: cannot reach the running copy on %q: busy", name);
  }
  base::Error result;
  // The running copy may still be between taking the lock and serving: retry until the limit.
  for (;;) {
    HANDLE request = OpenEventW(EVENT_MODIFY_STATE, FALSE, Object(name, ".request").c_str());
    HANDLE answer = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, Object(name, ".answer").c_str());
    // Both events exist only after the running copy's Serve has created them.
    if (request && answer) {
      // Clears any stale answer, so the wait below sees only the reply to this request.
      ResetEvent(answer);
      SetEvent(request);
      // Waits at least 500 ms, even when the limit ran out during the retries.
      DWORD wait = WaitForSingleObject(answer, std::max<DWORD>(left(), 500));
      if (wait != WAIT_OBJECT_0) result = base::Errorf("single instance: no answer from the running copy on %q", name);
      CloseHandle(request);
      CloseHandle(answer);
      break;
    }
    if (request) CloseHandle(request);
    if (answer) CloseHandle(answer);
    if (left() == 0) {
      result = base::Errorf("single instance: cannot reach the running copy on %q", name);
      break;
    }
    Sleep(50);
  }
  // Released so the next asking copy can take its turn.
  ReleaseMutex(turn);
  CloseHandle(turn);
  return result;
}

base::Error SingleInstanceLock::Serve(std::function<void()> on_second_instance) {
  // listen_fd_ holds the request event's handle, and -1 means Serve has not yet succeeded.
  if (listen_fd_ != -1) return base::errors::New("single instance: already serving");
  HANDLE request = CreateEventW(nullptr, FALSE, FALSE, Object(socket_path_, ".request").c_str());
  if (!request) return LastError("cannot create", socket_path_);
  HANDLE answer = CreateEventW(nullptr, FALSE, FALSE, Object(socket_path_, ".answer").c_str());
  // An unnamed manual-reset event: once set it stays set, so the loop sees it whenever it waits.
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!answer || !stop) {
    base::Error err = LastError("cannot create", socket_path_);
    CloseHandle(request);
    if (answer) CloseHandle(answer);
    if (stop) CloseHandle(stop);
    return err;
  }
  listen_fd_ = reinterpret_cast<intptr_t>(request);
  wake_fd_ = reinterpret_cast<intptr_t>(stop);
  // The thread holds this answer handle until Loop returns, which keeps the named event alive for
  // askers.
  thread_ = std::thread([this, answer, fn = std::move(on_second_instance)] {
    Loop(fn);
    CloseHandle(answer);
  });
  return {};
}

void SingleInstanceLock::Loop(std::function<void()> on_second_instance) {
  HANDLE answer = OpenEventW(EVENT_MODIFY_STATE, FALSE, Object(socket_path_, ".answer").c_str());
  HANDLE waits[2] = {AsHandle(listen_fd_), AsHandle(wake_fd_)};
  for (;;) {
    DWORD got = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    // Index 0 is the request. When both events are set the lower index is reported, so a pending
    // request is served before the loop stops; stop or a failed wait ends the loop.
    if (got != WAIT_OBJECT_0) break;
    // Runs on the serving thread before the answer is set, so the asker waits until the callback
    // returns.
    if (on_second_instance) on_second_instance();
    if (answer) SetEvent(answer);
  }
  if (answer) CloseHandle(answer);
}

SingleInstanceLock::~SingleInstanceLock() {
  // The stop event must be set before the join, or the thread would wait forever.
  if (wake_fd_ != -1) SetEvent(AsHandle(wake_fd_));
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ != -1) CloseHandle(AsHandle(listen_fd_));
  if (wake_fd_ != -1) CloseHandle(AsHandle(wake_fd_));
  if (lock_fd_ != -1) CloseHandle(AsHandle(lock_fd_));
}

}  // namespace platform
