// The loopback bridge: the bound object and the page's events over HTTP on a loopback address,
// for headless runs, development and end-to-end tests.
//
//   POST /call     Authorization: Bearer TOKEN, body {"method":"Name","args":[...]} of at most
//                  1 MiB; answers 200 {"result": value} or {"error": "text"}; 401 without the token
//                  (judged on the headers: the body of a refused call is never read), 413 for a
//                  larger body, 411 for one without a length.
//   GET /events    ?token=TOKEN; a server-sent event stream, one `data:` line per event holding
//                  {"event":"name","args":[...]}; 503 while 16 streams are open.
//   GET /...       the embedded page ("/" is index.html).
// Requests whose Host or Origin is not the bridge's own loopback address are refused (403); a POST
// elsewhere (404) or any other request with a body (400) too, unread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "shell/file_tree.h"
#include "shell/options.h"

namespace shell {

struct ListenAddress {
  std::string host;  // an IPv4 loopback address
  int port = 0;      // 0: the system picks one
};

// Parses "127.0.0.1:PORT". Only IPv4 loopback addresses (127.0.0.0/8) are accepted.
base::Result<ListenAddress> ParseListenAddress(std::string_view text);

// A decoded POST /call body: {"method":"Name","args":[...]} (absent or null args: none).
struct CallRequest {
  std::string method;
  base::json::Dom args;  // always an array
};
base::Result<CallRequest> DecodeCall(std::string_view body);

// The bridge token: the environment variable BRENVO_BRIDGE_TOKEN when set and not empty, else
// 32 random hexadecimal digits ("bridge token: getrandom: reason" when the kernel gives none).
base::Result<std::string> BridgeToken();

class LoopbackBridge {
 public:
  LoopbackBridge(CallHandler call, FileTree assets, std::string token);
  ~LoopbackBridge();
  LoopbackBridge(const LoopbackBridge&) = delete;
  LoopbackBridge& operator=(const LoopbackBridge&) = delete;

  // Binds the address (requests wait in the backlog until Serve).
  base::Error Listen(const ListenAddress& addr);
  // Serves on a thread of its own until Stop.
  void Serve();
  // Listen, then Serve.
  base::Error Start(const ListenAddress& addr);
  // Ends every event stream, stops serving and waits for the serving thread. Idempotent.
  void Stop();

  int port() const;
  // http://HOST:PORT/?token=TOKEN#/
  std::string PageAddress() const;

  // Sends an event to every open event stream; `args_json` is a JSON array.
  void Publish(std::string_view event, std::string_view args_json);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell
