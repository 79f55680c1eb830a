// Sockets as the system makes them, never inherited by child processes.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// A descriptor on Linux, a SOCKET on Windows.
#ifdef _WIN32
using SocketHandle = uintptr_t;
inline constexpr SocketHandle kNoSocket = ~SocketHandle{0};
#else
using SocketHandle = int;
inline constexpr SocketHandle kNoSocket = -1;
#endif

// A socket of `family`, `type` and `protocol` (as socket(2) takes them); kNoSocket on failure,
// with the reason in errno (Linux) or WSAGetLastError (Windows).
SocketHandle OpenSocket(int family, int type, int protocol);
void CloseSocket(SocketHandle s);

// The text of a socket call's error code (errno, or a Winsock code), in the words Linux uses for
// the common ones ("connection refused"), so messages read alike on both systems.
std::string SocketErrorText(int code);

}  // namespace platform
