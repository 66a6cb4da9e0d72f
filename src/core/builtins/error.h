// Error values of the command program. A fallible function returns an Error
// (or a Result<T>) beside its result; no exception crosses a package boundary.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace builtins {

class Error;

// The inside of an error. Implementations are immutable once built, so an
// Error can be copied and shared between threads freely.
class ErrorImpl {
 public:
  virtual ~ErrorImpl() = default;
  virtual std::string Message() const = 0;
  // The error this one wraps and exposes to kind tests, or nullptr.
  virtual const Error* Unwrap() const { return nullptr; }
};

// A nullable handle to an error. The default value is "no error".
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorImpl> impl) : impl_(std::move(impl)) {}

  static Error New(std::string message);
  // A new error whose text is `message` and which keeps `cause` reachable.
  static Error Wrap(std::string message, Error cause);
  // A failed system call: "<op> <path>: <strerror>", e.g.
  // "open /w/a.txt: No such file or directory". The errno stays testable.
  static Error FromErrno(int errnum, std::string_view op, std::string_view path);

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }
  // The error's text; the empty text for "no error".
  std::string Message() const;
  const ErrorImpl* Impl() const { return impl_.get(); }

  // The first error in the chain of exposed causes whose inside is a T.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e && *e; e = e->impl_->Unwrap()) {
      if (auto* found = dynamic_cast<const T*>(e->impl_.get())) return found;
    }
    return nullptr;
  }

  // The errno of a system failure in the chain, or 0.
  int Errno() const;
  bool IsNotExist() const;

 private:
  std::shared_ptr<const ErrorImpl> impl_;
};

// A system call failure; keeps the errno for kind tests.
class SysErrorImpl : public ErrorImpl {
 public:
  SysErrorImpl(int errnum, std::string text) : errnum_(errnum), text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  int Errno() const { return errnum_; }

 private:
  int errnum_;
  std::string text_;
};

// A result value or an error, never both.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_; }
  const Error& error() const { return error_; }
  Error TakeError() { return std::move(error_); }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace builtins

// Errors format as their message, so "{}" with an Error argument writes its text.
template <>
struct fmt::formatter<builtins::Error> : fmt::formatter<std::string_view> {
  auto format(const builtins::Error& e, fmt::format_context& ctx) const {
    std::string text = e.Message();
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
