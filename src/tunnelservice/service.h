// The tunnel service body: parses the configuration, creates the TUN interface and the device,
// applies the device configuration, lets the interface watcher configure the interface, serves
// the UAPI socket, and tears it all down again in a fixed order. It keeps the shape of a service
// handler: it reports states on a status queue and answers control requests from a request queue.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hoststate/journal.h"
#include "tunnelservice/chan.h"

namespace tunnelservice {

// Service control requests and states (the numbers of the Windows service protocol).
enum class Cmd : uint32_t { kStop = 1, kInterrogate = 4, kShutdown = 5 };
enum class State : uint32_t { kStartPending = 2, kStopPending = 3, kRunning = 4 };
inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptShutdown = 4;

struct Status {
  State state = State::kStartPending;
  uint32_t accepts = 0;
};

struct ChangeRequest {
  uint32_t cmd = 0;
  uint32_t event_type = 0;
  uintptr_t event_data = 0;
  Status current_status;
};

inline constexpr size_t kQueueCapacity = 10;
using RequestQueue = Chan<ChangeRequest>;
using StatusQueue = Chan<Status>;

// Service error codes (8 and 9, which the interface watcher reports, are in interface_watcher.h);
// ServiceErrorText gives their texts ("Unable to load configuration from path").
inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorRingloggerOpen = 1;
inline constexpr uint32_t kErrorLoadConfiguration = 2;
inline constexpr uint32_t kErrorCreateWintun = 3;
inline constexpr uint32_t kErrorUAPIListen = 4;
inline constexpr uint32_t kErrorDNSLookup = 5;
inline constexpr uint32_t kErrorFirewall = 6;
inline constexpr uint32_t kErrorDeviceSetConfig = 7;
inline constexpr uint32_t kErrorDetermineExecutablePath = 10;
inline constexpr uint32_t kErrorTrackTunnels = 11;
inline constexpr uint32_t kErrorEnumerateSessions = 12;
inline constexpr uint32_t kErrorDropPrivileges = 13;
inline constexpr uint32_t kErrorRunScript = 14;
inline constexpr uint32_t kErrorWin32 = 15;
std::string_view ServiceErrorText(uint32_t code);

// "WireGuard/0.3.15 (Linux RELEASE; ARCH)" with the kernel release and the Go-style architecture
// name ("amd64", "arm64", ...).
std::string UserAgent();

// The folder of the UAPI sockets: $BRENVO_UAPI_DIR when set, else /var/run/amneziawg. A tunnel's
// socket is FOLDER/NAME.sock, readable and writable by its owner only.
std::string UapiDirectory();

// The journal of this process's tunnels (hoststate::Journal::DefaultPath()); start-up and Connect replay it.
hoststate::Journal& ProcessJournal();

class tunnelServiceImpl {
 public:
  // `on_adapter` (may be empty) runs once the TUN interface exists, with its alias set.
  tunnelServiceImpl(std::string conf_string, std::string tunnel_name, std::function<void()> on_adapter = {})
      : confString(std::move(conf_string)), tunnelName(std::move(tunnel_name)), onAdapter(std::move(on_adapter)) {}

  // Runs the tunnel until a stop request, a watcher error or the device's end. Answers whether the
  // exit code is service-specific, and the exit code: the service error code that ended it (0
  // without error).
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args, RequestQueue& r, StatusQueue& changes);

 private:
  std::string confString;
  std::string tunnelName;
  std::function<void()> onAdapter;
};

}  // namespace tunnelservice
