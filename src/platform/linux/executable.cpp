/*
 * Linux lookup of the running executable's path through the /proc/self/exe link, which the kernel
 * keeps pointing at the resolved file.
 */
#include "platform/executable.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/format.h"

namespace platform {

base::Result<std::string> ExecutablePath() {
  std::vector<char> buf(4096);
  for (;;) {
    // readlink writes no terminating NUL and cuts a long target silently, so an answer that fills
    // the whole buffer may be cut: the buffer doubles (4096, 8192, ...) and the call is repeated
    // until the answer is shorter than the buffer.
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return base::Errorf("readlink /proc/self/exe: %s", std::strerror(errno));
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace platform
