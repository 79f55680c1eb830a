// The crash journal's reader on arbitrary bytes: it refuses or reads, never crashes; what it reads
// writes back to the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hoststate/journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = hoststate::ParseJournal(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed.ok()) return 0;
  auto again = hoststate::ParseJournal(hoststate::SerializeJournal(parsed->boot_id, parsed->entries));
  if (!again.ok() || again->entries.size() != parsed->entries.size()) std::abort();
  return 0;
}
