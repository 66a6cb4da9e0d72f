// The "proto" output framing. Standard output carries a header message and a
// body message, each preceded by its byte length as 4 bytes, least significant
// first, and nothing after them (no newline, no terminator):
//
//   len(header) header len(body) body
//
// A response header holds Name = kResponseHeaderName and Type "response" (it
// is 38 bytes long); the body is the command's result message. An error header
// holds ExitCode 1, Name "*tavix_errors.TavixError" and Type "error"; the body
// is a ProtoTavixError.
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/builtins/error.h"
#include "core/protoapi/tavix.pb.h"

namespace protoapi {

using builtins::Error;

// The header name of every response: the generic message interface of the
// protobuf runtime, as a reference. It does not name the body's message; the
// reader knows that from the command. Exactly 26 characters.
inline constexpr std::string_view kResponseHeaderName = "*protoreflect.ProtoMessage";
static_assert(kResponseHeaderName.size() == 26);

// A result framed under a response header. An encoding failure is returned
// (traced); nothing is framed then.
builtins::Result<std::string> FrameResponse(const google::protobuf::Message& body);
// The same for a body already encoded (a result written message part by
// message part).
builtins::Result<std::string> FrameEncodedResponse(std::string_view body);

// The bytes of a framed response before a body of bodySize bytes (the
// header's frame and the body's length), for a body written in parts after
// them.
builtins::Result<std::string> ResponseFrameStart(size_t bodySize);

// Any header and body with the framing above; FrameResponse and the error
// printer share it.
builtins::Result<std::string> Frame(const google::protobuf::Message& header, const google::protobuf::Message& body);

// Writes a result framed under a response header to standard output, both
// frames in one write. An encoding failure is returned (traced) before
// anything is written; so is a failed write.
Error MarshalProto(const google::protobuf::Message& body);
// Writes any header and body framed to standard output; errors as above.
Error WriteFramed(const google::protobuf::Message& header, const google::protobuf::Message& body);

// Writes the 4 bytes of a length, least significant first.
Error PrintUint32(uint32_t length);

// Writes bytes to standard output with one write call (repeated only when the
// system writes part of them), after flushing what stdio holds for standard
// output so earlier buffered text keeps its place.
Error WriteOut(std::string_view bytes);

}  // namespace protoapi
