// The Throw functions: create or pass on errors, adding a call-site trace step
// while tracing (--trace) is on. A trace grows outward: the innermost step ends
// with the failure's own text, each caller that passes the error on puts its own
// step in front.
#pragma once

#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/builtins/error.h"

namespace builtins {

// std::source_location where the standard library has it. libstdc++ offers it
// only to compilers with __builtin_source_location, which clang 14 (the
// fuzzing build) lacks; there the call-site builtins it is made of are used
// directly.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                          const char* function = __builtin_FUNCTION()) noexcept {
    SourceLocation where;
    where.file_ = file;
    where.line_ = line;
    where.function_ = function;
    return where;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  const char* file_ = "";
  unsigned line_ = 0;
  const char* function_ = "";
};
#endif

void SetTraceEnabled(bool on);
bool TraceEnabled();

// An error with a trace. It shows the wrapped error's text and exposes the
// wrapped error to kind tests, so --trace adds a trace and changes nothing
// else: a traced program error is still that program error, a traced system
// failure still has its errno.
class TraceErrorImpl : public ErrorImpl {
 public:
  TraceErrorImpl(Error err, std::string trace) : err_(std::move(err)), trace_(std::move(trace)) {}
  std::string Message() const override { return err_.Message(); }
  const Error* Unwrap() const override { return &err_; }
  const std::string& Trace() const { return trace_; }
  const Error& Wrapped() const { return err_; }

 private:
  Error err_;
  std::string trace_;
};

// The trace of a traced error, or the empty text.
std::string TraceOf(const Error& err);

// The error below every trace step: what the error is without --trace.
const Error& Untraced(const Error& err);

// "Error in [<location>]\n  <function>(..)\n" followed by the error's trace
// when it has one, else its text.
std::string formatThrowError(std::string_view location, std::string_view function, const Error& err);

// Location "file:line" and the qualified function name of a call site.
struct CallSite {
  std::string location;
  std::string function;
};
CallSite pcinfo(const SourceLocation& loc);

// A format text that remembers where it was written, so the formatted Throw
// functions can take variadic arguments and still know their caller.
struct FormatAt {
  template <class S, class = std::enable_if_t<std::is_convertible_v<const S&, std::string_view>>>
  FormatAt(const S& text, SourceLocation where = SourceLocation::current())  // NOLINT
      : format(text), loc(where) {}
  std::string_view format;
  SourceLocation loc;
};

Error Throw(std::string_view message, SourceLocation loc = SourceLocation::current());
Error ThrowErr(Error err, SourceLocation loc = SourceLocation::current());
Error ThrowMsg(Error err, std::string_view message,
               SourceLocation loc = SourceLocation::current());

namespace detail {
Error traced(Error made, const Error& stepFrom, const SourceLocation& loc);

template <class A>
void pickCause(Error& cause, const A& arg) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) {
    if (!cause && arg) cause = arg;
  }
}

// Formats with fmt's "{}" syntax. An Error among the arguments is written as
// its text and stays reachable from the new error (the first one does).
template <class... Args>
Error formatError(std::string_view format, const Args&... args) {
  Error cause;
  (pickCause(cause, args), ...);
  std::string text = fmt::vformat(format, fmt::make_format_args(args...));
  return cause ? Error::Wrap(std::move(text), std::move(cause)) : Error::New(std::move(text));
}
}  // namespace detail

template <class... Args>
Error Throwf(FormatAt format, const Args&... args) {
  Error made = detail::formatError(format.format, args...);
  return detail::traced(made, made, format.loc);
}

// A new formatted error in place of `err`; `err` is dropped unless it is one of
// the arguments. The trace step is built from `err`, so its trace is kept.
template <class... Args>
Error ThrowMsgf(Error err, FormatAt format, const Args&... args) {
  Error made = detail::formatError(format.format, args...);
  return detail::traced(made, err, format.loc);
}

// Passes the error of a Result on, traced.
template <class T>
Error ThrowErr(const Result<T>& result, SourceLocation loc = SourceLocation::current()) {
  return ThrowErr(result.error(), loc);
}

}  // namespace builtins
