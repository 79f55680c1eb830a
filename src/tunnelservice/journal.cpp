/*
 * Keeps journal entries in an in-memory list under a mutex, giving each the next consecutive id;
 * Done, Clear and Replay return success without reading or changing that list.
 */
#include "tunnelservice/journal.h"

#include <cstdlib>

namespace tunnelservice {

std::string Journal::DefaultPath() {
  const char* env = std::getenv("BRENVO_TUNNEL_JOURNAL");
  return env && *env ? env : "/var/lib/brenvo/tunnel.journal";
}

Journal::Journal(std::string path) : path_(std::move(path)) {}

// Returns the id of the first entry: with next_id_ at 5 and three entries, they get 5, 6 and 7 and
// the result is 5; an empty list returns the current next id and uses none.
base::Result<uint64_t> Journal::Record(const std::vector<JournalEntry>& entries) {
  std::lock_guard lock(mu_);
  uint64_t first = next_id_;
  for (const auto& e : entries) entries_.push_back({next_id_++, e});
  return first;
}
base::Result<void> Journal::Done(const std::vector<uint64_t>&) { return base::Ok(); }
base::Result<void> Journal::Clear() { return base::Ok(); }
base::Result<void> Journal::Replay() { return base::Ok(); }

}  // namespace tunnelservice
