// A peer's timers: what each does when it fires, and the hooks the send and receive paths call.
#include "device/core.h"

namespace device {

void Peer::OnRetransmitHandshake() {
  if (!IsRunning()) return;
  if (handshake_attempts_.load() > kMaxTimerHandshakes) {
    // Gives up once the attempt count passes kMaxTimerHandshakes. It cancels the pending
    // keepalive, drops the staged packets and arms key zeroing unless it is already pending. The
    // log reports kMaxTimerHandshakes + 2 attempts, which counts the first initiation and the
    // final retry.
    dev.log().Verbosef("%s - Handshake did not complete after %d attempts, giving up", Name(), kMaxTimerHandshakes + 2);
    send_keepalive_->Del();
    FlushStaged();
    if (!zero_key_material_->Pending()) zero_key_material_->Mod(kRejectAfterTime * 3);
    return;
  }
  // handshake_attempts_ is 0 after TimersHandshakeComplete, so the first retry makes it 1 and logs
  // "try 2"; the first initiation was try 1.
  int attempt = ++handshake_attempts_;
  dev.log().Verbosef("%s - Handshake did not complete after %d seconds, retrying (try %d)", Name(),
                     static_cast<int>(kRekeyTimeout.count()), attempt + 1);
  // The remembered source may be why no answer came: the system chooses for the retry.
  ForgetSource();
  SendHandshakeInitiation(true);
}

void Peer::OnSendKeepalive() {
  if (!IsRunning()) return;
  SendKeepalive();
  // TimersDataReceived sets the flag when data came while this timer was already pending.
  // Re-arming here lets that later data get its own keepalive answer.
  if (need_another_keepalive_.exchange(false)) send_keepalive_->Mod(kKeepaliveTimeout);
}

void Peer::OnNewHandshake() {
  if (!IsRunning()) return;
  dev.log().Verbosef("%s - Retrying handshake because we stopped hearing back after %d seconds", Name(),
                     static_cast<int>((kKeepaliveTimeout + kRekeyTimeout).count()));
  SendHandshakeInitiation(false);
}

void Peer::OnZeroKeyMaterial() {
  if (!IsRunning()) return;
  dev.log().Verbosef("%s - Removing all keys, since we haven't received a new one in %d seconds", Name(),
                     static_cast<int>((kRejectAfterTime * 3).count()));
  ZeroKeys();
}

void Peer::OnPersistentKeepalive() {
  if (!IsRunning()) return;
  if (persistent_keepalive.load() > 0) SendKeepalive();
}

void Peer::TimersDataSent() {
  // Armed only when it is idle, so steady sending does not push the deadline back.
  // TimersAnyAuthenticatedPacketReceived cancels it, so it fires only when nothing authenticated
  // came back within kKeepaliveTimeout + kRekeyTimeout.
  if (!new_handshake_->Pending()) new_handshake_->Mod(kKeepaliveTimeout + kRekeyTimeout);
}

void Peer::TimersDataReceived() {
  if (!send_keepalive_->Pending()) send_keepalive_->Mod(kKeepaliveTimeout);
  else need_another_keepalive_ = true;
}

void Peer::TimersAnyAuthenticatedPacketSent() { send_keepalive_->Del(); }

void Peer::TimersAnyAuthenticatedPacketReceived() { new_handshake_->Del(); }

void Peer::TimersHandshakeInitiated() {
  // The retry delay is kRekeyTimeout plus a random number of milliseconds bounded by
  // kRekeyTimeoutJitterMax, so peers do not retry in lockstep.
  auto jitter = std::chrono::milliseconds(RandomBelow(static_cast<uint32_t>(kRekeyTimeoutJitterMax.count())));
  retransmit_handshake_->Mod(kRekeyTimeout + jitter);
}

void Peer::TimersHandshakeComplete() {
  retransmit_handshake_->Del();
  handshake_attempts_ = 0;
  sent_last_minute_handshake_ = false;
  // Wall-clock nanoseconds, which UapiGet splits into last_handshake_time_sec and
  // last_handshake_time_nsec.
  last_handshake_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(dev.clock().WallNow().time_since_epoch()).count();
}

void Peer::TimersSessionDerived() { zero_key_material_->Mod(kRejectAfterTime * 3); }

void Peer::TimersAnyAuthenticatedPacketTraversal() {
  uint32_t ka = persistent_keepalive.load();
  // Every authenticated packet sent or received pushes the persistent keepalive back by the full
  // interval. With the interval at 0 the timer is left as it is.
  if (ka > 0) persistent_keepalive_timer_->Mod(std::chrono::seconds(ka));
}

void Peer::TimersStop() {
  retransmit_handshake_->Del();
  send_keepalive_->Del();
  new_handshake_->Del();
  zero_key_material_->Del();
  persistent_keepalive_timer_->Del();
}

}  // namespace device
