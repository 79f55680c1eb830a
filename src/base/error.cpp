/*
 * Accessors of Error that answer empty values for an empty error, a cause-chain identity walk and
 * errno text.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>

namespace base {

const std::string& Error::message() const {
  // Static, so the returned reference stays valid after the call.
  static const std::string kNone;
  return impl_ ? impl_->message : kNone;
}

Error Error::cause() const { return impl_ ? Error(impl_->cause) : Error(); }

namespace errors {
bool Is(const Error& err, const Error& target) {
  for (Error e = err; e; e = e.cause())
    if (e.SameAs(target)) return true;
  return false;
}
}  // namespace errors

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace base
