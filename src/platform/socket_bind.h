// Binding a socket to one network interface, so that what it sends leaves there whatever the routes say.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace platform {

// Binds socket `fd` to the interface with index `ifindex` (SO_BINDTOIFINDEX); the error carries errno's text.
base::Error BindSocketToInterface(int fd, uint32_t ifindex);

}  // namespace platform
