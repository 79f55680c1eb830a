// Access keys: "vpn://" (optional) followed by URL-safe base64 without padding of a payload that
// is usually a zlib stream behind a four-byte big-endian length; the payload is a JSON object
// naming the subscription and, optionally, the service that serves it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/record.h"
#include "base/result.h"

namespace core::vpnkey {

inline constexpr std::string_view kPrefix = "vpn://";

struct DecodedKey {
  std::string APIEndpoint;
  std::string APIKey;  // the subscription's public request id
  int64_t ConfigVersion = 0;
  std::string Description;
  std::string Protocol;
  BRENVO_RECORD(DecodedKey, BRENVO_FIELD(APIEndpoint, "api_endpoint"), BRENVO_FIELD(APIKey, "api_key"),
                BRENVO_FIELD(ConfigVersion, "config_version"), BRENVO_FIELD(Description, "description"),
                BRENVO_FIELD(Protocol, "protocol"))
};

// Decodes a key. Errors: "empty key", "base64 decode: %w", "decompress: %w", "json parse: %w",
// "api_key is missing in key".
base::Result<DecodedKey> Decode(std::string_view key);

// Inflates a zlib stream (RFC 1950). `bad_header` is set when `data` does not begin with a valid
// zlib header (nothing is inflated then).
base::Result<std::string> Inflate(std::string_view data, bool* bad_header);

}  // namespace core::vpnkey
