// The system's socket address types (sockaddr_in, sockaddr_in6, socklen_t, AF_INET ...), the byte
// order helpers (htons ...) and if_nametoindex, for code that keeps socket addresses without making
// system calls of its own.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#else
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif
