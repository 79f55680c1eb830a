/*
 * Frames the helper protocol in both directions. CommandReader checks each program frame by its
 * kind byte and joins configuration parts into one Request, EncodeCommand and EncodeEvent build
 * frames, and ParseEvent checks the helper's frames. Every frame is a kind byte followed by a
 * payload, and a reader refuses any frame whose payload has the wrong shape.
 */
#include "tunnelhelper/protocol.h"

#include "base/format.h"
#include "base/strconv.h"

namespace tunnelhelper {
namespace {

std::optional<uint32_t> Number(std::string_view s) {
  // More than 10 digits cannot fit in 32 bits, so longer strings are refused before parsing, and
  // an empty payload is no number.
  if (s.empty() || s.size() > 10) return std::nullopt;
  auto v = base::ParseUint(s, 32);
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

bool Flag(char c) { return c == '0' || c == '1'; }

}  // namespace

bool TunnelNameAllowed(std::string_view name) {
  if (name.empty() || name.size() > kMaxTunnelName) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '=' ||
              c == '+' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

base::Result<std::optional<Request>> CommandReader::Feed(std::string_view frame) {
  // Every refusal drops the configuration piled up so far, so a later start cannot use parts sent
  // before a bad frame.
  auto refuse = [&](std::string why) -> base::Result<std::optional<Request>> {
    config_.clear();
    return base::Error("refused command: " + why);
  };
  if (frame.empty()) return refuse("empty frame");
  if (frame.size() > kMaxFrame) return refuse("frame too long");
  std::string_view payload = frame.substr(1);
  Request req;
  switch (static_cast<CommandKind>(frame[0])) {
    case CommandKind::kConfigPart:
      if (payload.empty()) return refuse("empty configuration part");
      // The sum is checked before appending, so the pile never grows past kMaxConfig, and a part
      // that would cross it refuses the whole pile.
      if (config_.size() + payload.size() > kMaxConfig) return refuse("configuration too long");
      config_.append(payload);
      return std::optional<Request>();
    case CommandKind::kStartAwg:
      if (!TunnelNameAllowed(payload)) return refuse("invalid tunnel name");
      if (config_.empty()) return refuse("no configuration");
      req.kind = CommandKind::kStartAwg;
      req.tunnel_name = payload;
      break;
    case CommandKind::kStartVless:
      if (!payload.empty()) return refuse("unexpected payload");
      if (config_.empty()) return refuse("no configuration");
      req.kind = CommandKind::kStartVless;
      break;
    case CommandKind::kStop:
    case CommandKind::kStatus:
      if (!payload.empty()) return refuse("unexpected payload");
      // A stop or status sent between configuration parts and their start is refused, rather than
      // letting the parts wait for a later start.
      if (!config_.empty()) return refuse("configuration without a start");
      req.kind = static_cast<CommandKind>(frame[0]);
      return std::optional<Request>(std::move(req));
    default:
      return refuse("unknown kind");
  }
  req.config = std::move(config_);
  // A moved-from string has an unspecified value, so the pile is cleared explicitly for the next
  // request.
  config_.clear();
  return std::optional<Request>(std::move(req));
}

std::string EncodeCommand(CommandKind kind, std::string_view payload) {
  std::string out(1, static_cast<char>(kind));
  out.append(payload);
  return out;
}

std::string EncodeEvent(const Event& e) {
  std::string out(1, static_cast<char>(e.kind));
  switch (e.kind) {
    case EventKind::kHello:
    case EventKind::kResult: out += e.text; break;
    case EventKind::kAdapter:
    case EventKind::kExit: out += std::to_string(e.number); break;
    case EventKind::kLog: out += e.prefix + '\0' + e.text; break;
    // Levels outside 0..9 are sent as 9: a level of 12 and a level of -1 both become the digit
    // '9'.
    case EventKind::kCoreLog: out += static_cast<char>('0' + (e.level >= 0 && e.level <= 9 ? e.level : 9)) + e.text; break;
    case EventKind::kStatus:
      // For a running tunnel without an interface and with index 7, the payload is "107";
      // ParseEvent reads the two flag digits and then the rest as the number.
      out += base::Format("%d%d%d", e.running ? 1 : 0, e.adapter ? 1 : 0, e.number);
      break;
  }
  // A frame over the limit is cut rather than refused, so ParseEvent on the program's side still
  // accepts it.
  if (out.size() > kMaxFrame) out.resize(kMaxFrame);
  return out;
}

base::Result<Event> ParseEvent(std::string_view frame) {
  if (frame.empty() || frame.size() > kMaxFrame) return base::Error("malformed helper frame");
  std::string_view p = frame.substr(1);
  Event e;
  e.kind = static_cast<EventKind>(frame[0]);
  switch (e.kind) {
    case EventKind::kHello:
    case EventKind::kResult: e.text = p; return e;
    case EventKind::kAdapter:
    case EventKind::kExit:
      if (auto n = Number(p)) {
        e.number = *n;
        return e;
      }
      break;
    case EventKind::kLog: {
      // The first NUL ends the prefix; any later NUL stays in the message text.
      size_t nul = p.find('\0');
      if (nul == std::string_view::npos) break;
      e.prefix = p.substr(0, nul);
      e.text = p.substr(nul + 1);
      return e;
    }
    case EventKind::kCoreLog:
      if (p.empty() || p[0] < '0' || p[0] > '9') break;
      e.level = p[0] - '0';
      e.text = p.substr(1);
      return e;
    case EventKind::kStatus:
      if (p.size() < 3 || !Flag(p[0]) || !Flag(p[1])) break;
      if (auto n = Number(p.substr(2))) {
        e.running = p[0] == '1';
        e.adapter = p[1] == '1';
        e.number = *n;
        return e;
      }
      break;
  }
  return base::Error("malformed helper frame");
}

}  // namespace tunnelhelper
