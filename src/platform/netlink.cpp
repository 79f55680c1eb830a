// Text forms of the netlink seam's values.
#include "platform/netlink.h"

#include "base/format.h"

namespace platform::netlink {

std::string Route::String() const {
  std::string s = blackhole ? "blackhole " + dst.String() : dst.String();
  if (gateway.IsValid()) s += " via " + gateway.String();
  if (ifindex) s += base::Format(" dev %d", ifindex);
  return s + base::Format(" table %d metric %d", table, metric);
}

}  // namespace platform::netlink
