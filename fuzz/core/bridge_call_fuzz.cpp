// A loopback bridge call body from outside: decoding, then the argument conversion of a bound
// operation for each kind of parameter. Also the bridge's listen address text.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/bind.h"
#include "shell/loopback_bridge.h"

namespace {

struct Item {
  std::string Name;
  bool Flag = false;
  std::optional<std::vector<std::string>> Tags;
  BRENVO_RECORD(Item, BRENVO_FIELD(Name, "name"), BRENVO_FIELD(Flag, "flag"), BRENVO_FIELD(Tags, "tags"))
};

struct Target {
  std::string Text(const std::string& a, int64_t n, bool b) { return a + std::to_string(n) + (b ? "1" : "0"); }
  Item Record(const Item& i) { return i; }
  std::map<std::string, std::string> Map(const std::map<std::string, std::string>& m) { return m; }
  base::Result<double> Number(double d) {
    if (d < 0) return base::errors::New("negative");
    return d;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)shell::ParseListenAddress(in);
  auto call = shell::DecodeCall(in);
  if (!call) return 0;
  Target t;
  using H = base::Result<std::string> (*)(Target&, std::string_view, const base::json::Dom&);
  for (H h : {H(&core::bind::Call<&Target::Text>), H(&core::bind::Call<&Target::Record>),
              H(&core::bind::Call<&Target::Map>), H(&core::bind::Call<&Target::Number>)}) {
    auto r = h(t, call->method, call->args);
    if (r) {
      // An answer is always valid JSON.
      if (!base::json::Parse(*r)) __builtin_trap();
    }
  }
  return 0;
}
