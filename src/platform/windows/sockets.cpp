/*
 * Opens and closes Winsock sockets. Winsock is started once, the first time a socket is opened,
 * and sockets are made usable for overlapped calls and are not inherited by child processes.
 * SocketErrorText gives short fixed texts for common connection errors and the system's text for
 * any other code.
 */
#include "platform/sockets.h"

#include <winsock2.h>

#include "platform/windows/text.h"

namespace platform {

SocketHandle OpenSocket(int family, int type, int protocol) {
  // Winsock wants WSAStartup first; once per process, never undone.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  // If startup failed, every later call returns kNoSocket without trying again.
  if (!started) return kNoSocket;
  SOCKET s = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(s);
}

void CloseSocket(SocketHandle s) { ::closesocket(static_cast<SOCKET>(s)); }

std::string SocketErrorText(int code) {
  switch (code) {
    case WSAECONNREFUSED: return "connection refused";
    case WSAECONNRESET: return "connection reset by peer";
    case WSAETIMEDOUT: return "connection timed out";
    case WSAENETUNREACH: return "network is unreachable";
    case WSAEHOSTUNREACH: return "no route to host";
    case WSAEADDRNOTAVAIL: return "cannot assign requested address";
    case WSAECONNABORTED: return "software caused connection abort";
    default: return windows::ErrorText(static_cast<uint32_t>(code));
  }
}

}  // namespace platform
