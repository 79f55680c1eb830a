// Device identity and support information. The device identifier is a random version-4 UUID made
// once per user and product and kept in the per-user registry (key SOFTWARE\<product>, text value
// "HWID"); it travels in the "X-Device-Id" header of every service request.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/storage/storage.h"

namespace core::system {

inline constexpr std::string_view kHWIDValue = "HWID";

// "SOFTWARE\<product>".
std::string HWIDKey(std::string_view product);

// A new random version-4 UUID, lower-case canonical form (36 characters).
std::string NewUUID();

// The stored identifier of `product`; when there is none (or it is empty or not a text) a new one
// is made and stored. Never fails: a failed write is ignored, and the next call makes another.
// Calls in this process are serialised, so two first calls answer the same identifier.
std::string GenerateHWID(std::string_view product);

// Deletes the key of `product` with its values; a key that does not exist is no error.
base::Error RemoveHWIDKey(std::string_view product);

// The support information map: "public_request_id" (of the stored user data, empty when there is
// none), "device_id", "client_ip", "server_ip".
std::map<std::string, std::string> GetSystemInfo(storage::Storage* storage, std::string_view product,
                                                 const std::string& client_ip, const std::string& server_ip);

// "Public Request ID: %s\nDevice ID: %s\nClient IP: %s\nServer IP: %s".
std::string GenerateSupportInfo(std::string_view public_request_id, std::string_view device_id, std::string_view client_ip,
                                std::string_view server_ip);

}  // namespace core::system
