// A direct reader of version files. A version of a large workspace holds
// hundreds of thousands of items, and building a JSON document of them first
// costs several times more than reading them straight into the record.
#pragma once

#include <string_view>

#include "core/repo/version.h"

namespace repo {

// Reads the JSON text of a version file into the record. It takes what the
// record decoder takes and gives the same record; where it cannot answer
// alone (anything that is not valid JSON, a value of an unexpected kind, a
// storage list, deep nesting) it returns false, and the caller uses the
// record decoder, which also names the fault.
bool decodeVersionFast(std::string_view text, JsonVersion& version);

}  // namespace repo
