// The catalogue of operations the page may call on SharedApp.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "core/typescript.h"

namespace core {

class SharedApp;

struct Operation {
  std::string_view name;
  // Takes the JSON argument array; answers the result's JSON text or an error.
  base::Result<std::string> (*handler)(SharedApp& app, std::string_view name, const base::json::Dom& args);
  // Its TypeScript signature, for the page's generated stub.
  typescript::Signature (*signature)(typescript::Records& records);
  // Its parameter names as the catalogue row gives them ("requestId, keyType"), or empty.
  std::string_view params;
};

// Every operation, by name.
std::span<const Operation> Operations();

// The events the backend sends to the page.
inline constexpr std::string_view kEventUpdateProgress = "update_progress";  // stage, percentage
inline constexpr std::string_view kEventInstallError = "install_error";      // error text
inline constexpr std::string_view kEventAWGConfigRefreshed = "awg_config_refreshed";
inline constexpr std::string_view kEventAWGRequestDeleted = "awg_request_deleted";
inline constexpr std::string_view kEventAWGBlocked = "awg_blocked";

struct Event {
  std::string_view name;
  // The JSON types of the payload values, in order ("string", "number").
  std::span<const std::string_view> payload;
};

// Every event, by name.
std::span<const Event> Events();

// Calls operation `name`; an unknown name is an error.
base::Result<std::string> CallOperation(SharedApp& app, std::string_view name, const base::json::Dom& args);

}  // namespace core
