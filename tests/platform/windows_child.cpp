// A child program for the process tests: prints its arguments, one a line, and the value of the
// variable CHILD_VALUE; "--sleep" waits a minute; "--exit N" ends with status N.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/environment.h"
#include "platform/process.h"

int main() {
  auto args = platform::OwnArguments();
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--sleep") std::this_thread::sleep_for(std::chrono::minutes(1));
    if (args[i] == "--exit" && i + 1 < args.size()) return std::atoi(args[i + 1].c_str());
    std::printf("arg:%s\n", args[i].c_str());
  }
  std::printf("value:%s\n", platform::EnvValueOr("CHILD_VALUE", "(unset)").c_str());
  return 0;
}
