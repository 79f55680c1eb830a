/*
 * Converts tunnel::Status to and from its text, and reads it from JSON for the Codec declared with
 * the enum.
 */
#include "base/format.h"
#include "tunnel/manager.h"

namespace tunnel {

std::string_view StatusText(Status s) {
  switch (s) {
    case Status::kDisconnected: return "disconnected";
    case Status::kConnecting: return "connecting";
    case Status::kConnected: return "connected";
    case Status::kError: return "error";
  }
  // Reached only for a value outside the enum, such as one cast from an integer.
  return "error";
}

base::Result<Status> ParseStatus(std::string_view text) {
  // Parsing tries each enumerator's text, so the list must name every enumerator.
  for (Status s : {Status::kDisconnected, Status::kConnecting, Status::kConnected, Status::kError})
    if (StatusText(s) == text) return s;
  return base::Errorf("unknown tunnel status %q", text);
}

}  // namespace tunnel

base::Error base::json::Codec<tunnel::Status>::Read(const Dom& in, tunnel::Status& out, const ReadPath& path) {
  // A JSON null leaves out unchanged and is not an error.
  if (in.is_null()) return {};
  if (!in.is_string()) return TypeError(in, "string", path);
  auto s = tunnel::ParseStatus(in.get_ref<const std::string&>());
  if (!s) return s.error();
  out = *s;
  return {};
}
