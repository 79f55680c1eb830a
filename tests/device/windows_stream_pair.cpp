/*
 * Builds a connected pair of CRT file descriptors over a local named pipe, and gives byte-level
 * send, read and close on them. MakeStreamPair creates a single-instance, byte-mode server pipe
 * under a name unique to the process and call. It then opens the client end and wraps both handles
 * as binary descriptors. SendAll, ReadSome and CloseEnd act on those descriptors.
 */
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "device/stream_pair.h"

namespace device::testing {

StreamPair MakeStreamPair() {
  // Counts calls so that two pairs made in one process never share a pipe name; for example,
  // process 4321's third pair ends in -4321-2.
  static std::atomic<int> counter{0};
  std::wstring name = L"\\\\.\\pipe\\brenvo-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                      std::to_wstring(counter.fetch_add(1));
  HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                   65536, 65536, 0, nullptr);
  EXPECT_NE(server, INVALID_HANDLE_VALUE);
  HANDLE client = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(client, INVALID_HANDLE_VALUE);
  // On a failed handle a default-constructed pair comes back; the EXPECT_NE above has already
  // marked the test failed.
  if (server == INVALID_HANDLE_VALUE || client == INVALID_HANDLE_VALUE) return {};
  ConnectNamedPipe(server, nullptr);  // already connected: ERROR_PIPE_CONNECTED
  return {_open_osfhandle(reinterpret_cast<intptr_t>(client), _O_BINARY),
          _open_osfhandle(reinterpret_cast<intptr_t>(server), _O_BINARY)};
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // Writes in chunks of at most 1 MiB (1u << 20), so a 3 MiB buffer takes at least three calls.
    int n = ::_write(fd, data.data(), static_cast<unsigned>(std::min<size_t>(data.size(), 1u << 20)));
    // A zero or negative count ends the loop with false, so a broken pipe cannot make it spin.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

long ReadSome(int fd, char* buf, size_t size) {
  int n = ::_read(fd, buf, static_cast<unsigned>(size));
  return n < 0 ? 0 : n;  // a broken pipe is the stream's end
}

void CloseEnd(int fd) { ::_close(fd); }

}  // namespace device::testing
