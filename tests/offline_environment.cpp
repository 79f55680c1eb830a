// Linked into every test program, benchmark and fuzz target: the program's built-in outside
// addresses (configuration mirrors, route-list sources) are replaced by none before main runs, so
// nothing a test starts (this process or a program it launches, which inherits the environment)
// reaches past this machine. Tests that want mirrors or sources pass loopback ones explicitly.
#include <cstdlib>
#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// Set, and empty (Windows' C runtime would remove a variable set to the empty text).
void SetEmpty(const char* name) {
#ifdef _WIN32
  SetEnvironmentVariableA(name, "");
#else
  ::setenv(name, "", 1);
#endif
}

const bool kOffline = [] {
  SetEmpty("BRENVO_MIRRORS");
  SetEmpty("BRENVO_ROUTE_SOURCES");
  SetEmpty("BRENVO_BYPASS_RESOLVERS");
  return true;
}();

}  // namespace
