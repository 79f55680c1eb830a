// The tunnel manager contract, implemented by the AmneziaWG and the VLESS manager.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

namespace tunnel {

enum class Status { kDisconnected, kConnecting, kConnected, kError };

// "disconnected", "connecting", "connected", "error".
std::string_view StatusText(Status s);
// The status named by `text`; an error for any other text.
base::Result<Status> ParseStatus(std::string_view text);

class Manager {
 public:
  virtual ~Manager() = default;
  // Brings the tunnel up with exactly this configuration text, replacing a running one.
  virtual base::Error Connect(const base::Context& ctx, const std::string& config) = 0;
  // Takes the tunnel down; safe when nothing runs.
  virtual base::Error Disconnect(const base::Context& ctx) = 0;
  virtual base::Result<Status> GetStatus(const base::Context& ctx) = 0;
  // True exactly when the status is connected.
  virtual base::Result<bool> IsConnected(const base::Context& ctx) = 0;
  // Interface index of the tunnel adapter while it is up, else 0. Never blocks.
  virtual uint32_t TunnelInterfaceIndex() = 0;
};

}  // namespace tunnel

// Status crosses JSON as its text.
template <>
struct base::json::Codec<tunnel::Status> {
  static constexpr std::string_view kTypeScript = "'disconnected' | 'connecting' | 'connected' | 'error'";
  static base::Error Read(const Dom& in, tunnel::Status& out, const ReadPath& path);
  static void Write(Writer& w, const tunnel::Status& v) { w.String(tunnel::StatusText(v)); }
  static bool IsEmpty(const tunnel::Status&) { return false; }
};
