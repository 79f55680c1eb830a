/*
 * Reads and writes the UAPI descriptor through the C runtime, capping each call at 1 GiB so the
 * count fits its unsigned argument.
 */
#include <io.h>

#include <algorithm>

#include "device/uapi_stream.h"

namespace device {

long UapiRead(int fd, char* buf, size_t size) {
  int n = ::_read(fd, buf, static_cast<unsigned>(std::min<size_t>(size, 1u << 30)));
  return n < 0 ? -1 : n;
}

bool UapiWrite(int fd, std::string_view data) {
  while (!data.empty()) {
    int n = ::_write(fd, data.data(), static_cast<unsigned>(std::min<size_t>(data.size(), 1u << 30)));
    // A partial write sends the rest; zero or an error returns false.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace device
