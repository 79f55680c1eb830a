// Errors as values: a message, an optional wrapped cause and an optional typed payload.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

namespace base {

// A function that may fail and has no value to give returns an Error (empty: success); like a
// Result, it is not to be dropped unread: `(void)` marks a failure that is of no consequence.
class [[nodiscard]] Error {
 public:
  Error() = default;  // "no error"
  explicit Error(std::string message) : impl_(std::make_shared<Impl>(Impl{std::move(message), nullptr, {}, typeid(void)})) {}

  // An error carrying a typed value (for example a service error record) that errors::As can find.
  template <class T>
  static Error WithPayload(std::string message, T payload) {
    Error e(std::move(message));
    e.impl_->payload = std::make_shared<T>(std::move(payload));
    e.impl_->payload_type = typeid(T);
    return e;
  }

  // An error whose message is `message` and whose cause is `cause`, kept for errors::As.
  static Error Wrapping(std::string message, const Error& cause) {
    Error e(std::move(message));
    e.impl_->cause = cause.impl_;
    return e;
  }

  explicit operator bool() const { return impl_ != nullptr; }
  const std::string& message() const;
  Error cause() const;

  // Identity: true when both name the same error value (sentinels).
  bool SameAs(const Error& other) const { return impl_ && impl_ == other.impl_; }

 private:
  template <class T>
  friend const T* AsImpl(const Error&);
  struct Impl {
    std::string message;
    std::shared_ptr<Impl> cause;
    std::shared_ptr<void> payload;
    std::type_index payload_type;
  };
  explicit Error(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

template <class T>
const T* AsImpl(const Error& err) {
  for (auto p = err.impl_; p; p = p->cause)
    if (p->payload && p->payload_type == std::type_index(typeid(T))) return static_cast<const T*>(p->payload.get());
  return nullptr;
}

namespace errors {

inline Error New(std::string message) { return Error(std::move(message)); }

// The first payload of type T along the cause chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  return AsImpl<T>(err);
}

// True when `target` is `err` or one of its causes (identity of sentinel errors).
bool Is(const Error& err, const Error& target);

}  // namespace errors

// The system's text of errno `err` with a lower-case first letter ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace base
