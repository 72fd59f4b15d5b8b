#pragma once
// Errors are values: a text, an optional typed detail and an optional cause.
// A wrapping error's message is its own prefix followed by the cause's message,
// and typed details (a host-key conflict, a missing password, an exit status)
// are found by looking through the whole chain.
#include <any>
#include <expected>
#include <memory>
#include <string>
#include <utility>

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // An error that carries a typed detail, found later with find<T>().
  template <class T>
  static Error with(std::string text, T detail) {
    Error e(std::move(text));
    e.detail_ = std::make_shared<std::any>(std::move(detail));
    return e;
  }

  // A new error whose message is prefix + this error's message.
  Error wrap(std::string prefix) const {
    Error e(std::move(prefix));
    e.cause_ = std::make_shared<Error>(*this);
    return e;
  }

  std::string message() const { return cause_ ? text_ + cause_->message() : text_; }
  const Error* cause() const { return cause_.get(); }

  // The first detail of type T anywhere in the chain, or null.
  template <class T>
  const T* find() const {
    for (const Error* e = this; e; e = e->cause_.get())
      if (e->detail_)
        if (const T* t = std::any_cast<T>(e->detail_.get())) return t;
    return nullptr;
  }
  template <class T>
  bool is() const {
    return find<T>() != nullptr;
  }

 private:
  std::string text_;
  std::shared_ptr<const std::any> detail_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> failure(std::string text) {
  return std::unexpected(Error(std::move(text)));
}
inline std::unexpected<Error> failure(Error e) { return std::unexpected(std::move(e)); }
