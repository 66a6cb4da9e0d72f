// A throwaway workspace driven through the tavix program, with helpers to
// read what the repository holds and to decode the proto framing.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness/run.h"

namespace versions_test {

namespace fs = std::filesystem;
using harness::RunResult;

class Workspace {
 public:
  // Makes the workspace <home>/w (with the require-include feature when asked).
  explicit Workspace(bool requireInclude = false) {
    std::vector<std::string> args = {"create", "workspace", Path("")};
    if (requireInclude) args.push_back("--feature-require-include");
    RunResult made = Run(args, {}, home_.path());
    EXPECT_EQ(made.status, 0) << made.out << made.err;
  }

  std::string Home() const { return home_.path(); }
  std::string Path(const std::string& relative) const { return home_.path() + "/w/" + relative; }
  std::string Common(const std::string& relative) const { return Path(".tavix/" + relative); }
  void File(const std::string& relative, const std::string& content) const {
    harness::WriteFile(Path(relative), content);
  }
  std::string Read(const std::string& relative) const { return harness::ReadFile(Path(relative)); }

  // Runs tavix in the workspace (or in cwd).
  RunResult Run(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                const std::string& cwd = "") const {
    return harness::RunTavix(home_.path(), std::move(args), env, cwd.empty() ? Path("") : cwd);
  }
  // Runs and expects success.
  std::string Ok(std::vector<std::string> args, std::map<std::string, std::string> env = {}) const {
    RunResult r = Run(args, env);
    EXPECT_EQ(r.status, 0) << testing::PrintToString(args) << "\n" << r.out << r.err;
    return r.out;
  }
  nlohmann::json Json(std::vector<std::string> args, std::map<std::string, std::string> env = {}) const {
    args.push_back("--format");
    args.push_back("json");
    std::string out = Ok(args, env);
    nlohmann::json parsed = nlohmann::json::parse(out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << out;
    return parsed;
  }

  // Writes the files and stages them.
  void Stage(const std::map<std::string, std::string>& files) const {
    std::vector<std::string> args = {"stage"};
    for (const auto& [path, content] : files) {
      File(path, content);
      args.push_back(path);
    }
    Ok(args);
  }
  // Creates a version and returns its hash.
  std::string Version(const std::string& message, std::map<std::string, std::string> env = {}) const {
    nlohmann::json made = Json({"create", "version", "-m", message}, env);
    return made["body"]["version"]["hash"].get<std::string>();
  }
  std::string Head() const { return harness::ReadFile(Common("HEAD")); }
  std::string TrackHash(const std::string& name) const {
    return nlohmann::json::parse(harness::ReadFile(Common("refs/" + name)))["hash"].get<std::string>();
  }

 private:
  harness::TempDir home_;
};

// The body of a proto response: 4 length bytes, header, 4 length bytes, body.
inline std::string ProtoBody(const std::string& out) {
  auto length = [&out](size_t at) {
    if (at + 4 > out.size()) return uint32_t(0);
    return uint32_t(uint8_t(out[at])) | uint32_t(uint8_t(out[at + 1])) << 8 | uint32_t(uint8_t(out[at + 2])) << 16 |
           uint32_t(uint8_t(out[at + 3])) << 24;
  };
  size_t headerLength = length(0);
  size_t bodyAt = 4 + headerLength;
  size_t bodyLength = length(bodyAt);
  EXPECT_EQ(out.size(), bodyAt + 4 + bodyLength) << "framing";
  return out.substr(std::min(out.size(), bodyAt + 4));
}

}  // namespace versions_test
