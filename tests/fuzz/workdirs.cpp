// workdirs.yaml, the working-directory registry: read, looked up, and written
// back with one more entry, which must then be found and the other paths
// kept.
#include <string>

#include "core/workdir/workdir.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string registry = [] {
    builtins::Result<builtins::AbsPath> path = workdir::getWorkdirYamlPath();
    if (!path.ok()) abort();
    return path->String();
  }();
  fuzz::WriteFile(registry, fuzz::AsText(data, size));
  auto before = workdir::Mappings();
  (void)workdir::GetPath("main");
  if (workdir::Add("fuzz-added", "/work/fuzz added", true)) return 0;
  builtins::Result<std::string> added = workdir::GetPath("fuzz-added");
  if (!added.ok() || *added != "/work/fuzz added") fuzz::Fail("an added working directory is not found");
  auto after = workdir::Mappings();
  if (before.ok() && *before && after.ok() && *after) {
    // The paths: values of other kinds are kept as trees, but their JSON form
    // depends on how the file wrote them (flow or block style, key order).
    for (const auto& [id, value] : **before) {
      if (!value.is_string()) continue;
      auto kept = (*after)->find(id);
      if (id != "fuzz-added" && (kept == (*after)->end() || kept->second != value)) {
        fuzz::Fail("an entry of the registry was lost on writing: " + id);
      }
    }
  }
  (void)workdir::Remove("fuzz-added");
  return 0;
}
