// Two connected ends of a byte stream, as the device's UAPI handler is given one: a unix socket pair
// on Linux, a duplex named pipe on Windows. Each end is a descriptor that UapiHandle takes.
#pragma once

#include <string>
#include <string_view>

namespace device::testing {

struct StreamPair {
  int client = -1;
  int server = -1;
};

// Fails the test (and answers -1 ends) when the system cannot make one.
StreamPair MakeStreamPair();
// All of `data`; false when the stream takes no more.
bool SendAll(int fd, std::string_view data);
// Up to `size` bytes; 0 at the end of the stream.
long ReadSome(int fd, char* buf, size_t size);
// The other end then reads the end of the stream.
void CloseEnd(int fd);

}  // namespace device::testing
