// Ignore patterns of the configuration file (glob and tavixignore syntax):
// the first line is the pattern, the rest the path matched against it.
#include "core/config/glob.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  size_t lineEnd = text.find('\n');
  std::string_view pattern = text.substr(0, lineEnd);
  std::string_view path = lineEnd == std::string_view::npos ? std::string_view() : text.substr(lineEnd + 1);
  for (config::GlobSyntax syntax : {config::GlobSyntax::Basic, config::GlobSyntax::Extended}) {
    builtins::Result<config::Glob> glob = config::Glob::Compile(pattern, syntax);
    if (glob.ok()) (void)glob->Match(path);
  }
  return 0;
}
