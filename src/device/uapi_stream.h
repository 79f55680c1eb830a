// The byte stream of one UAPI connection: a stream socket on Linux, a C runtime descriptor over a
// named pipe's handle on Windows.
#pragma once

#include <cstddef>
#include <string_view>

namespace device {

// Up to `size` bytes into `buf`; 0 at the end of the stream, -1 on an error. Interrupted reads are
// retried.
long UapiRead(int fd, char* buf, size_t size);
// All of `data`; false when the stream takes no more.
bool UapiWrite(int fd, std::string_view data);

}  // namespace device
