// Linked into every test program, benchmark and fuzz target: the program's built-in outside
// addresses (configuration mirrors, route-list sources) are replaced by none before main runs, so
// nothing a test starts (this process or a program it launches, which inherits the environment)
// reaches past this machine. Tests that want mirrors or sources pass loopback ones explicitly.
#include <cstdlib>

namespace {

const bool kOffline = [] {
  ::setenv("BRENVO_MIRRORS", "", 1);
  ::setenv("BRENVO_ROUTE_SOURCES", "", 1);
  ::setenv("BRENVO_BYPASS_RESOLVERS", "", 1);
  return true;
}();

}  // namespace
