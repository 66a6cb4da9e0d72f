// .tavixconfig.yaml: read as the workspace configuration (ignore rules
// compiled and used), and as the whole document the config command edits,
// which must read back as it was written.
#include <cmath>

#include "core/config/config.h"
#include "core/config/document.h"
#include "fuzz.h"

namespace {

// NaN is the one value that differs from itself.
bool hasNaN(const config::Value& value) {
  switch (value.kind()) {
    case config::Value::Kind::Float:
      return std::isnan(value.AsFloat());
    case config::Value::Kind::List:
      for (const config::Value& element : value.AsList()) {
        if (hasNaN(element)) return true;
      }
      return false;
    case config::Value::Kind::Section:
      for (const auto& [key, element] : value.AsSection()) {
        if (hasNaN(element)) return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  static const builtins::AbsPath workdir = builtins::NewAbsPath(fuzz::Scratch() + "/w");
  fuzz::WriteFile(workdir.String() + "/.tavixconfig.yaml", text);
  builtins::Result<config::Configuration> read = config::ReadConfig(config::ConfigPath(workdir, {}));
  if (read.ok()) {
    for (const char* path : {"a.tmp", "dir/sub/file.psd", "build", "x/.git/HEAD"}) {
      (void)read->IsIgnored(builtins::NewRelPath(path));
    }
  }

  builtins::Result<config::Section> document = config::ParseDocument(text);
  if (!document.ok()) return 0;
  std::string written = config::MarshalDocument(*document);
  builtins::Result<config::Section> again = config::ParseDocument(written);
  if (!again.ok()) fuzz::Fail("a written configuration cannot be read: " + again.error().Message());
  if (!hasNaN(config::Value(*document)) && *again != *document) fuzz::Fail("configuration read back differently");
  return 0;
}
