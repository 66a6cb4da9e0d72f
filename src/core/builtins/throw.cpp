/*
 * Adds a call-site step to errors while tracing is on and hands them on without one while it is
 * off. A step is text: pcinfo splits the call site into location and function, formatThrowError
 * puts them in front of the trace of the error below (or its message, if it has no trace), and
 * TraceErrorImpl holds the error together with the result. The switch is process-wide and is read
 * anew at each throw.
 */
#include "core/builtins/throw.h"

#include <atomic>

#include "core/builtins/color.h"

namespace builtins {
namespace {
std::atomic<bool> traceOn{false};

// The compilers spell the function as a declaration ("void ns::F(int)"): keep
// the qualified name only. Clang writes an anonymous namespace as
// "(anonymous namespace)", GCC as "{anonymous}"; traces use GCC's spelling
// whichever compiler built the program.
std::string qualifiedName(std::string_view spelled) {
  constexpr std::string_view clangAnonymous = "(anonymous namespace)";
  std::string signature(spelled);
  for (size_t at = signature.find(clangAnonymous); at != std::string::npos;
       at = signature.find(clangAnonymous, at)) {
    signature.replace(at, clangAnonymous.size(), "{anonymous}");
  }
  // The anonymous namespace must be replaced before this search, since the parenthesis in Clang's
  // spelling would otherwise pass for the start of the parameter list.
  size_t paren = signature.find('(');
  std::string_view head = std::string_view(signature).substr(0, paren);
  // Skip template arguments when searching for the blank before the name.
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < head.size(); ++i) {
    char c = head[i];
    if (c == '<') ++depth;
    if (c == '>') --depth;
    // The last blank outside template arguments wins: "std::map<int, int> ns::F" yields "ns::F".
    if (c == ' ' && depth == 0) start = i + 1;
  }
  return std::string(head.substr(start));
}
}  // namespace

void SetTraceEnabled(bool on) { traceOn = on; }
bool TraceEnabled() { return traceOn.load(std::memory_order_relaxed); }

std::string TraceOf(const Error& err) {
  if (!err) return {};
  auto* traced = dynamic_cast<const TraceErrorImpl*>(err.Impl());
  return traced ? traced->Trace() : std::string();
}

const Error& Untraced(const Error& err) {
  const Error* inner = &err;
  while (auto* traced = dynamic_cast<const TraceErrorImpl*>(inner->Impl())) inner = &traced->Wrapped();
  // This refers to err itself or to an error held inside it, so it must not be used after err is
  // gone.
  return *inner;
}

CallSite pcinfo(const SourceLocation& loc) {
  return CallSite{fmt::format("{}:{}", loc.file_name(), loc.line()), qualifiedName(loc.function_name())};
}

std::string formatThrowError(std::string_view location, std::string_view function, const Error& err) {
  std::string tail = TraceOf(err);
  if (tail.empty()) tail = err.Message();
  return fmt::format("Error in [{}]\n  {}(..)\n{}", Cyan(location), Magenta(function), tail);
}

namespace detail {
Error traced(Error made, const Error& stepFrom, const SourceLocation& loc) {
  if (!TraceEnabled()) return made;
  CallSite site = pcinfo(loc);
  // stepFrom supplies the trace below this step, while made supplies the message of the result.
  std::string step = formatThrowError(site.location, site.function, stepFrom);
  return Error(std::make_shared<TraceErrorImpl>(std::move(made), std::move(step)));
}
}  // namespace detail

Error Throw(std::string_view message, SourceLocation loc) {
  Error made = Error::New(std::string(message));
  return detail::traced(made, made, loc);
}

Error ThrowErr(Error err, SourceLocation loc) {
  // Success stays success and gets no trace.
  if (!err) return err;
  if (!TraceEnabled()) return err;
  CallSite site = pcinfo(loc);
  std::string step = formatThrowError(site.location, site.function, err);
  return Error(std::make_shared<TraceErrorImpl>(err, std::move(step)));
}

Error ThrowMsg(Error err, std::string_view message, SourceLocation loc) {
  Error made = Error::New(std::string(message));
  // An ok err has no failure to show, so the step then ends with the new message.
  return detail::traced(made, err ? err : made, loc);
}

}  // namespace builtins
