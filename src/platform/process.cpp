// The parts of the process seam that need no system call.
#include "platform/process.h"

namespace platform {

std::string ShellQuote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace platform
