// Request building over arbitrary addresses and methods: checks never crash and a built request
// keeps what it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t split = in.find('\n');
  std::string method = split == std::string::npos ? "GET" : in.substr(0, split);
  std::string url = split == std::string::npos ? in : in.substr(split + 1);
  auto req = http::NewRequest(method, url);
  if (req.ok() && req->url != url) std::abort();
  if (!req.ok() && req.error().message().empty()) std::abort();
  return 0;
}
