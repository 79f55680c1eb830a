/*
 * Binds a Scratch to its thread through a plain thread-local pointer. A Use guard sets it and
 * restores the previous one on exit, so guards nest. The crypto contexts are made on first call.
 */
#include "device/scratch.h"

#include "device/thread_name.h"

namespace device {

CryptoScratch* NewCryptoScratch();            // crypto.cpp
void DeleteCryptoScratch(CryptoScratch* c);  // crypto.cpp

namespace {
thread_local Scratch* t_current = nullptr;  // a plain pointer: nothing to run at thread exit
}  // namespace

Scratch::Scratch() = default;
Scratch::~Scratch() = default;

void Scratch::CryptoDeleter::operator()(CryptoScratch* c) const { DeleteCryptoScratch(c); }

CryptoScratch& Scratch::crypto() {
  if (!crypto_) crypto_.reset(NewCryptoScratch());
  return *crypto_;
}

Scratch::Use::Use(Scratch& s) : previous_(t_current) { t_current = &s; }

Scratch::Use::~Use() { t_current = previous_; }

Scratch* Scratch::Current() { return t_current; }

ThreadState::ThreadState(const char* name) : use_(scratch_) { NameThisThread(name); }

}  // namespace device
