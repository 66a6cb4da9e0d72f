// Strict UTF-8 decoding, shared by every reader and writer that must tell
// valid text from stray bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace builtins {

// Decodes the sequence at text[at]. False when the bytes there do not start a
// valid sequence: overlong forms, surrogates, values past U+10FFFF and
// sequences cut off by the end of the text are invalid.
bool DecodeUtf8(std::string_view text, size_t at, uint32_t* codePoint, size_t* length);

// Length of the valid sequence at text[at], or 0.
size_t Utf8SequenceLength(std::string_view text, size_t at);

// Whether the whole text is valid UTF-8.
bool IsValidUtf8(std::string_view text);

}  // namespace builtins
