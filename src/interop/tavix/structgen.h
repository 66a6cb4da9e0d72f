// The pass-through command's developer aid: a ready-to-paste record
// declaration, in this program's own record style (records.h), for the keys
// of one server dictionary. Each key becomes one text field named after the
// key with every "-" removed and its first letter upper-cased; the output
// key is that name with its first letter lower-cased, the server key is the
// key itself. Fields are sorted by name.
#pragma once

#include <string>

#include "core/builtins/error.h"
#include "q7/q7.h"

namespace tavix {

// The declaration, styled in colour (when colour is on), followed by a short
// example of filling the record. A key that gives no valid field name (empty,
// a leading digit, any character but letters, digits, "_" and "-") or two
// keys that give one name make no declaration: the error says which.
builtins::Result<std::string> StructFromDict(const std::string& name, const q7::Dictionary& dict);

// Writes that text on standard output; on failure nothing is written.
builtins::Error PrintStructFromDict(const std::string& name, const q7::Dictionary& dict);

}  // namespace tavix
