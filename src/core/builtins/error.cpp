/*
 * Builds the concrete errors behind the Error handle: plain text, text with a cause, and system
 * failures. Errno and IsNotExist look through the chain of causes, so wrapping an error keeps its
 * kind testable.
 */
#include "core/builtins/error.h"

#include <cerrno>
#include <cstring>

namespace builtins {
namespace {

class TextError : public ErrorImpl {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

class WrapError : public ErrorImpl {
 public:
  WrapError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Message() const override { return text_; }
  // An empty cause is reported as nullptr, which ends the walk in As.
  const Error* Unwrap() const override { return cause_ ? &cause_ : nullptr; }

 private:
  std::string text_;
  Error cause_;
};

}  // namespace

Error Error::New(std::string message) {
  return Error(std::make_shared<TextError>(std::move(message)));
}

Error Error::Wrap(std::string message, Error cause) {
  return Error(std::make_shared<WrapError>(std::move(message), std::move(cause)));
}

Error Error::FromErrno(int errnum, std::string_view op, std::string_view path) {
  std::string text;
  text.reserve(op.size() + path.size() + 40);
  text.append(op);
  // Without a path the space is left out too, giving "getwd: " and the reason.
  if (!path.empty()) {
    text.push_back(' ');
    text.append(path);
  }
  text.append(": ");
  text.append(std::strerror(errnum));
  return Error(std::make_shared<SysErrorImpl>(errnum, std::move(text)));
}

std::string Error::Message() const { return impl_ ? impl_->Message() : std::string(); }

int Error::Errno() const {
  const SysErrorImpl* sys = As<SysErrorImpl>();
  // 0 stands for both no error and a chain without a system failure.
  return sys ? sys->Errno() : 0;
}

bool Error::IsNotExist() const { return Errno() == ENOENT; }

}  // namespace builtins
