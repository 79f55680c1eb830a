// The demo resolver over arbitrary datagrams: never crashes, and a reply keeps the query's id and
// question and never claims more than one answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dns_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const demo::DnsNames names = {{"demo.brenvo.test", "198.51.100.10"}, {"x", "not an address"}};
  std::string_view query(reinterpret_cast<const char*>(data), size);
  std::string reply = demo::DnsAnswer(query, names);
  if (reply.empty()) return 0;
  if (reply.size() < 16 || reply.compare(0, 2, query.substr(0, 2)) != 0 || static_cast<uint8_t>(reply[7]) > 1) __builtin_trap();
  if (reply.compare(12, reply.size() - 12 - (reply[7] ? 16 : 0), query.substr(12, reply.size() - 12 - (reply[7] ? 16 : 0))) != 0)
    __builtin_trap();
  return 0;
}
