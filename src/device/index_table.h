// Local session indices: which handshake or keypair a receiver index names.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "device/keypair.h"

namespace device {

class Peer;

class IndexTable {
 public:
  struct Entry {
    std::shared_ptr<Peer> peer;        // may be empty where no peer object exists (tests)
    std::shared_ptr<Keypair> keypair;  // empty while the index names a handshake
  };
  // A fresh random non-zero index naming `peer`'s handshake.
  uint32_t NewIndexForHandshake(const std::shared_ptr<Peer>& peer);
  // The index now names `keypair` (the handshake it named has completed).
  void SwapIndexForKeypair(uint32_t index, const std::shared_ptr<Keypair>& keypair);
  void Delete(uint32_t index);  // 0 is never an index and is ignored
  std::optional<Entry> Lookup(uint32_t index) const;
  size_t Size() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<uint32_t, Entry> table_;
};

}  // namespace device
