/*
 * Maps random 32-bit receiver indices to entries. An entry names a peer's handshake until
 * SwapIndexForKeypair adds a keypair to it. Lookups take the lock shared and changes take it
 * exclusive; Lookup answers a copy, so the references it holds outlive a later Delete.
 */
#include "device/index_table.h"

namespace device {

uint32_t IndexTable::NewIndexForHandshake(const std::shared_ptr<Peer>& peer) {
  std::unique_lock lk(mu_);
  for (;;) {
    uint32_t index = RandomU32();
    // 0 and indices already in use are drawn again.
    if (index == 0 || table_.count(index)) continue;
    table_.emplace(index, Entry{peer, nullptr});
    return index;
  }
}

void IndexTable::SwapIndexForKeypair(uint32_t index, const std::shared_ptr<Keypair>& keypair) {
  std::unique_lock lk(mu_);
  auto it = table_.find(index);
  // An unknown index is ignored.
  if (it != table_.end()) it->second.keypair = keypair;
}

void IndexTable::Delete(uint32_t index) {
  if (!index) return;
  // dropped outlives the lock, so releasing the entry's last references, including a Keypair
  // destructor wiping its keys, happens unlocked.
  Entry dropped;
  std::unique_lock lk(mu_);
  auto it = table_.find(index);
  if (it == table_.end()) return;
  dropped = std::move(it->second);
  table_.erase(it);
  lk.unlock();  // the entry's references go outside the lock
}

std::optional<IndexTable::Entry> IndexTable::Lookup(uint32_t index) const {
  std::shared_lock lk(mu_);
  auto it = table_.find(index);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

size_t IndexTable::Size() const {
  std::shared_lock lk(mu_);
  return table_.size();
}

}  // namespace device
