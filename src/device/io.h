// The device's two outside seams: the TUN interface it reads and writes IP packets on, and the UDP
// bind it exchanges protocol messages over. Both move packets in batches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "device/crypto.h"
#include "device/endpoint.h"

namespace device {

// Room kept in front of an IP packet read from the TUN device (message header, padding of
// obfuscation layers) and behind it (transport padding and tag).
inline constexpr size_t kHeadroom = 128;
inline constexpr size_t kTailroom = 64;
inline constexpr size_t kBufferSize = kHeadroom + 65535 + kTailroom;

// One packet in a buffer of kBufferSize bytes: the bytes [off, off + len) of buf.
struct Packet {
  uint8_t* buf = nullptr;
  size_t off = 0;
  size_t len = 0;
  uint8_t* data() const { return buf + off; }
};

class Tun {
 public:
  virtual ~Tun() = default;
  virtual std::string Name() const = 0;
  virtual base::Result<int> Mtu() const = 0;
  // Reads up to pkts.size() packets without waiting; each goes to pkts[i].buf + pkts[i].off and
  // sets pkts[i].len. Answers the number read (0 when none is waiting); an error once closed. One
  // caller at a time.
  virtual base::Result<size_t> Read(std::span<Packet> pkts) = 0;
  // Blocks until Read may find packets; an error once closed.
  virtual base::Result<void> Wait() = 0;
  // Writes packets to the system; may use the headroom in front of each.
  virtual base::Result<void> Write(std::span<Packet> pkts) = 0;
  // The largest useful batch for Read.
  virtual size_t BatchSize() const = 0;
  // Unblocks Wait and closes the interface.
  virtual void Close() = 0;
};

// A received datagram: bytes [off, off + len) of buf, sent from `from` (which holds the local
// address it came to as its source).
struct Datagram {
  uint8_t* buf = nullptr;
  size_t off = 0;
  size_t len = 0;
  Endpoint from;
  uint8_t* data() const { return buf + off; }
};

class Bind {
 public:
  // Blocks until at least one datagram is available, then fills up to dgrams.size() of them
  // (each into dgrams[i].buf + dgrams[i].off). Answers the count; an error once the bind closed.
  using ReceiveFunc = std::function<base::Result<size_t>(std::span<Datagram>)>;

  virtual ~Bind() = default;
  // Opens the sockets on `port` (0 picks one); answers the port and one receive function per socket.
  virtual base::Result<uint16_t> Open(uint16_t port, std::vector<ReceiveFunc>& receivers) = 0;
  // Closes the sockets; receive functions return errors afterwards.
  virtual void Close() = 0;
  // Sends each buffer as one datagram to `to`, from its local source when it has one. When the
  // system refuses that source (the address is gone, or its interface), clears it from `to` and
  // sends from the system's choice.
  virtual base::Result<void> Send(std::span<const Bytes> bufs, Endpoint& to) = 0;
  virtual base::Result<void> SetMark(uint32_t mark) = 0;
  // Binds the family's socket to an interface index (0 unbinds); with `blackhole`, sends of that
  // family are dropped. Kept across re-opens.
  virtual base::Result<void> BindToInterface(Family family, uint32_t ifindex, bool blackhole) = 0;
  virtual size_t BatchSize() const = 0;
};

}  // namespace device
