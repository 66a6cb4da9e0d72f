// Two files of any bytes compared under every element rule and written in
// every form. Nothing crashes or loops; the common runs are real matches, in
// order and start at (0, 0); the RCS script rebuilds the
// second file from the first under the byte-exact line rule.
//
// Input: the first byte picks the element rule (low three bits) and the form
// (next three bits); the rest is the first file, the line "----", and the
// second.
#include <memory>
#include <string>
#include <vector>

#include "clientlib/diff/diff.h"
#include "clientlib/support/error.h"
#include "clientlib/sys/filesys.h"
#include "fuzz.h"

namespace {

const char* const kRules[] = {"", "h", "l", "b", "w", "v"};
const char kForms[] = {0, 'c', 'u', 'n', 'h', 's'};

std::unique_ptr<FileSys> Open(const std::string& path) {
  std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
  f->Set(StrRef(path.c_str()));
  return f;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// Applies an RCS script ("dN C" and "aN C" then C lines, numbers of the
// first file) to the first file's lines.
bool ApplyRcs(const std::vector<std::string>& a, const std::string& script, std::string* out) {
  std::vector<std::string> cmds = Lines(script);
  size_t next = 0;  // lines of a copied or deleted so far
  for (size_t i = 0; i < cmds.size();) {
    char op = 0;
    long at = 0, count = 0;
    if (std::sscanf(cmds[i].c_str(), "%c%ld %ld", &op, &at, &count) != 3 || count <= 0) return false;
    ++i;
    if (op == 'd') {
      if (at < 1 || static_cast<size_t>(at - 1) < next || static_cast<size_t>(at - 1 + count) > a.size()) return false;
      for (; next < static_cast<size_t>(at - 1); ++next) *out += a[next];
      next += static_cast<size_t>(count);
    } else if (op == 'a') {
      if (at < 0 || static_cast<size_t>(at) < next || static_cast<size_t>(at) > a.size()) return false;
      for (; next < static_cast<size_t>(at); ++next) *out += a[next];
      for (long k = 0; k < count; ++k, ++i) {
        if (i >= cmds.size()) return false;
        *out += cmds[i];
      }
    } else {
      return false;
    }
  }
  for (; next < a.size(); ++next) *out += a[next];
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1 << 16) return 0;
  const char* rule = kRules[(data[0] & 7) % 6];
  char form = kForms[((data[0] >> 3) & 7) % 6];
  auto parts = fuzz::SplitParts(fuzz::AsText(data + 1, size - 1), 2);
  std::string a(parts[0]), b(parts[1]);
  std::string dir = fuzz::Scratch();
  fuzz::WriteFile(dir + "/a", a);
  fuzz::WriteFile(dir + "/b", b);

  std::string flagText = std::string(1, form) + rule;
  DiffFlags flags(flagText.c_str());
  auto fa = Open(dir + "/a");
  auto fb = Open(dir + "/b");
  Error e;
  Diff d;
  d.SetInput(fa.get(), fb.get(), flags, &e);
  if (e.Test()) fuzz::Fail("readable files refused");
  const Snake* s = d.Analysis()->GetSnake();
  if (!s || s->x != 0 || s->y != 0) fuzz::Fail("snakes do not start at (0, 0)");
  for (const Snake* t = s; t; s = t, t = t->next) {
    if (t->u - t->x != t->v - t->y || t->u < t->x) fuzz::Fail("snake with unequal sides");
    if (t != s && (t->x < s->u || t->y < s->v)) fuzz::Fail("snakes out of order");
  }
  std::string out = dir + "/out";
  d.SetOutput(out.c_str(), &e);
  d.DiffWithFlags(flags);
  d.CloseOutput(&e);
  if (e.Test()) fuzz::Fail("output to a scratch file failed");

  if (form == 'n' && rule[0] == 0) {
    std::string script, rebuilt;
    if (FILE* f = std::fopen(out.c_str(), "rb")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) script.append(buf, n);
      std::fclose(f);
    }
    // A script line may lack its newline only when it is the second file's
    // last line.
    if (!ApplyRcs(Lines(a), script, &rebuilt) || rebuilt != b) fuzz::Fail("RCS script does not rebuild the file");
  }
  return 0;
}
