// The tunnel helper's protocol: frames over an inherited SOCK_SEQPACKET socket pair, one frame per
// datagram, a kind byte and a payload. Both readers are strict: an unknown kind, a frame over the
// limit or a payload of the wrong shape is refused as a whole.
//
// Program -> helper: configuration parts (appended until a start takes them), start an AmneziaWG
// tunnel (payload: the tunnel name), start the VLESS core (the prepared core configuration is the
// text), stop, status.
// Helper -> program: hello (empty, or why the helper cannot work), the result of a start or stop
// (empty, or the error text), the TUN interface's index once it exists, the tunnel's exit code,
// log lines (the helper's log prefix, NUL, the message) and the VLESS core's log events (level
// digit, text), the status (running, interface created, interface index).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tunnelhelper {

inline constexpr size_t kMaxFrame = 32 * 1024;
inline constexpr size_t kMaxConfig = 4 * 1024 * 1024;
inline constexpr size_t kMaxTunnelName = 64;

enum class CommandKind : char {
  kConfigPart = 'c',
  kStartAwg = 'a',
  kStartVless = 'v',
  kStop = 's',
  kStatus = 'q',
};

enum class EventKind : char {
  kHello = 'H',
  kResult = 'r',
  kAdapter = 'i',
  kExit = 'x',
  kLog = 'l',
  kCoreLog = 'm',
  kStatus = 'S',
};

// A whole request, once the configuration parts before it are joined.
struct Request {
  CommandKind kind = CommandKind::kStatus;
  std::string tunnel_name;  // kStartAwg
  std::string config;       // kStartAwg, kStartVless
};

// Reads the program's frames. Configuration parts pile up (at most kMaxConfig in all) until a
// start takes them; a refused frame drops the pile, so nothing half-received is ever started.
class CommandReader {
 public:
  // A complete request, nullopt after a configuration part, or why the frame is refused.
  base::Result<std::optional<Request>> Feed(std::string_view frame);
  // Drops the pending configuration (after a frame refused before it reached Feed).
  void Reset() { config_.clear(); }

 private:
  std::string config_;
};

struct Event {
  EventKind kind = EventKind::kResult;
  std::string text;        // kHello, kResult, kLog (message), kCoreLog
  std::string prefix;      // kLog
  int level = 0;           // kCoreLog
  uint32_t number = 0;     // kAdapter (index), kExit (code), kStatus (index)
  bool running = false;    // kStatus
  bool adapter = false;    // kStatus
};

// Reads the helper's frames.
base::Result<Event> ParseEvent(std::string_view frame);

std::string EncodeCommand(CommandKind kind, std::string_view payload = {});
std::string EncodeEvent(const Event& e);

// A tunnel name the helper accepts: 1 to 64 bytes of letters, digits, '_', '=', '+', '.' and '-'.
bool TunnelNameAllowed(std::string_view name);

}  // namespace tunnelhelper
