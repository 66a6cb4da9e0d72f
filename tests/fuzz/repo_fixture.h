// One repository per fuzzing process, made once in the scratch folder; each
// input is written over the file a reader takes and the reader is run.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include "core/repo/repository.h"
#include "core/utils/record_json.h"
#include "fuzz.h"

namespace fuzz {

inline const repo::Repository& Repo() {
  static const repo::Repository made = [] {
    builtins::Result<repo::Repository> created =
        repo::Create(repo::RepoInit{builtins::NewAbsPath(Scratch() + "/w"), {}}, {});
    if (!created.ok()) {
      fprintf(stderr, "cannot create the fuzzing repository: %s\n", created.error().Message().c_str());
      abort();
    }
    return *created;
  }();
  return made;
}

// Writes data as the file at `relative` under the common folder.
inline void WriteRepoFile(std::string_view relative, std::string_view data) {
  WriteFile(Repo().Commondir.String() + "/" + std::string(relative), data);
}

// Two values read from files are the same when their record forms are.
template <class T>
void ExpectSameRecords(const T& first, const T& second, std::string_view what) {
  if (utils::ToJson(first) != utils::ToJson(second)) Fail(std::string(what) + " read back differently");
}

}  // namespace fuzz
