/*
 * Reads or creates a per-user device identifier in the user registry, removes it on uninstall, and
 * builds the support map and text from it, the stored user data and the two addresses.
 * GetSystemInfo goes through GenerateHWID, so asking for support information can itself create and
 * store the identifier.
 */
#include "core/system/system.h"

#include <uuid/uuid.h>

#include <mutex>

#include "base/format.h"
#include "platform/files.h"
#include "platform/user_registry.h"

namespace core::system {

namespace {
std::mutex hwidMu;  // serialises read-or-create of the identifier in this process
}  // namespace

std::string HWIDKey(std::string_view product) { return "SOFTWARE\\" + std::string(product); }

std::string NewUUID() {
  uuid_t id;
  uuid_generate_random(id);
  // The 36 characters of the canonical form plus the terminating NUL that uuid_unparse_lower
  // writes.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

std::string GenerateHWID(std::string_view product) {
  // The lock covers both the read and the write, so two threads in this process cannot each miss
  // the value and store different identifiers.
  std::lock_guard lk(hwidMu);
  auto registry = platform::UserRegistry::ForCurrentUser();
  if (registry) {
    auto stored = registry->GetString(HWIDKey(product), kHWIDValue);
    if (stored && !stored->empty()) return *stored;
  }
  std::string id = NewUUID();
  if (registry) (void)registry->SetString(HWIDKey(product), kHWIDValue, id);
  return id;
}

base::Error RemoveHWIDKey(std::string_view product) {
  auto registry = platform::UserRegistry::ForCurrentUser();
  if (!registry) return registry.error();
  base::Error err = registry->DeleteKey(HWIDKey(product));
  // A missing key counts as already removed, so a repeated uninstall still succeeds.
  if (err && !platform::IsNotExist(err)) return err;
  return {};
}

std::map<std::string, std::string> GetSystemInfo(storage::Storage* storage, std::string_view product,
                                                 const std::string& client_ip, const std::string& server_ip) {
  std::string public_request_id;
  if (storage) {
    auto user = storage->Load();
    if (user && *user) public_request_id = (*user)->PublicRequestID;
  }
  return {
      {"public_request_id", public_request_id},
      {"device_id", GenerateHWID(product)},
      {"client_ip", client_ip},
      {"server_ip", server_ip},
  };
}

std::string GenerateSupportInfo(std::string_view public_request_id, std::string_view device_id, std::string_view client_ip,
                                std::string_view server_ip) {
  return base::Format("Public Request ID: %s\nDevice ID: %s\nClient IP: %s\nServer IP: %s", public_request_id, device_id,
                      client_ip, server_ip);
}

}  // namespace core::system
