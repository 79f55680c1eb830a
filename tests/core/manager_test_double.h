// A stand-in for a tunnel manager (no tunnel is brought up in these tests): records every call in
// a log shared by the managers of one test, answers the status of its last call, and can be told
// to fail or to hold Connect until released.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "tunnel/manager.h"

namespace core::testing_support {

// The calls of all managers of a test, in order, as "NAME:Connect" and "NAME:Disconnect".
class CallLog {
 public:
  void Add(std::string call) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    calls_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class ManagerTestDouble : public tunnel::Manager {
 public:
  ManagerTestDouble(std::string name, CallLog& log) : name_(std::move(name)), log_(log) {}

  base::Error Connect(const base::Context&, const std::string& config) override {
    log_.Add(name_ + ":Connect");
    std::unique_lock lk(mu_);
    status_ = tunnel::Status::kConnecting;
    connect_entered_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !hold_connect_; });
    if (connect_error_) {
      status_ = tunnel::Status::kError;
      return base::errors::New(connect_error_text_);
    }
    config_ = config;
    status_ = tunnel::Status::kConnected;
    return {};
  }
  base::Error Disconnect(const base::Context&) override {
    log_.Add(name_ + ":Disconnect");
    std::lock_guard lk(mu_);
    status_ = tunnel::Status::kDisconnected;
    if (disconnect_error_) return base::errors::New(name_ + " disconnect failed");
    return {};
  }
  base::Result<tunnel::Status> GetStatus(const base::Context&) override {
    std::lock_guard lk(mu_);
    return status_;
  }
  base::Result<bool> IsConnected(const base::Context&) override {
    std::lock_guard lk(mu_);
    return status_ == tunnel::Status::kConnected;
  }
  uint32_t TunnelInterfaceIndex() override { return 0; }

  void FailConnect(std::string text) {
    std::lock_guard lk(mu_);
    connect_error_ = true;
    connect_error_text_ = std::move(text);
  }
  void FailDisconnect() {
    std::lock_guard lk(mu_);
    disconnect_error_ = true;
  }
  // Connect waits inside until Release.
  void HoldConnect() {
    std::lock_guard lk(mu_);
    hold_connect_ = true;
    connect_entered_ = false;
  }
  void Release() {
    std::lock_guard lk(mu_);
    hold_connect_ = false;
    cv_.notify_all();
  }
  // Waits until a Connect has started (after HoldConnect).
  bool WaitConnectEntered() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return connect_entered_; });
  }
  // The configuration text of the last successful Connect.
  std::string config() {
    std::lock_guard lk(mu_);
    return config_;
  }

 private:
  std::string name_;
  CallLog& log_;
  std::mutex mu_;
  std::condition_variable cv_;
  tunnel::Status status_ = tunnel::Status::kDisconnected;
  std::string config_;
  bool connect_error_ = false;
  std::string connect_error_text_;
  bool disconnect_error_ = false;
  bool hold_connect_ = false;
  bool connect_entered_ = false;
};

}  // namespace core::testing_support
