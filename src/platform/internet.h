// Whether the machine has a way to the Internet at all.
#pragma once

namespace platform {

// True when the calling thread's network namespace has a usable default route: an IPv4 or IPv6
// route to 0.0.0.0/0 or ::/0 that is not a reject route and whose interface is up and not the
// loopback. Says nothing about whether a host out there answers.
bool HasInternetConnection();

}  // namespace platform
