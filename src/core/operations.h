// The catalogue of operations the page may call on SharedApp.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace core {

class SharedApp;

struct Operation {
  std::string_view name;
  // Takes the JSON argument array; answers the result's JSON text or an error.
  base::Result<std::string> (*handler)(SharedApp& app, std::string_view name, const base::json::Dom& args);
};

// Every operation, by name.
std::span<const Operation> Operations();

// Calls operation `name`; an unknown name is an error.
base::Result<std::string> CallOperation(SharedApp& app, std::string_view name, const base::json::Dom& args);

}  // namespace core
