// Unwrapping the service's VLESS envelope into the proxy core's configuration.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vless {

// The configuration inside the envelope's data.mihomo_config, with its "tun" object forced onto
// the adapter `tunnel_name` ("enable" true, "device" the name, "stack" "gvisor" unless given).
// Written as JSON with every object's keys sorted and every number passed through a double.
// A null mihomo_config counts as missing.
base::Result<std::string> PrepareMihomoConfig(std::string_view body, const std::string& tunnel_name);

// The adapter name for a product: trimmed, lower-cased, reduced to a-z, 0-9, '-' and '_'
// ("mihomo" when nothing is left), plus "-vless".
std::string SanitizeTunnelName(std::string_view product);

}  // namespace vless
