// Helpers of the subscription operations, shared with the connect operation: the mapping of two
// service error codes to plain errors and the configuration's payment-link replacement.
#pragma once

#include "base/error.h"
#include "core/config/config.h"
#include "core/models/models.h"

namespace core {

// Whether `err`, or an error it wraps, is the service's APIError with that code.
bool IsKeyLimitExceeded(const base::Error& err);
bool IsRequestDeleted(const base::Error& err);

// The plain error "key_limit_exceeded" or "request_deleted" for those service codes (found
// through wrapping); any other error unchanged.
base::Error MapServiceError(const base::Error& err);

// Sets the subscription's PaymentLink to the configuration's ReplacedPaymentLink when the reply
// carries a subscription and the replacement is not empty.
void ApplyPaymentLinkOverride(models::DefaultResponse& resp, const config::AppConfig& cfg);

}  // namespace core
