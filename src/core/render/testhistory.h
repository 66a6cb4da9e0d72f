// A repository history held in memory, for the tests of the layout and the
// renderer.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/builtins/throw.h"
#include "core/render/graph.h"

namespace render::testing {

struct TestVersion {
  std::string hash;
  std::vector<std::string> parents;  // first parent first; none for a root
};

// Versions are created in list order, one millisecond apart, so dates and the
// parents list agree as they do in a repository.
class TestHistory : public HistorySource {
 public:
  TestHistory(std::vector<TestVersion> versions, std::map<std::string, std::string> refs, std::string head)
      : refs_(std::move(refs)), head_(std::move(head)) {
    int64_t date = 1000;
    for (TestVersion& v : versions) Add(std::move(v), date++);
  }

  void Add(TestVersion v, int64_t dateMs) {
    ordered_.push_back(v.hash);
    dates_[v.hash] = TimeMs(std::chrono::milliseconds(dateMs));
    parents_[v.hash] = std::move(v.parents);
  }

  std::map<std::string, std::string> refs_;
  std::string head_;
  std::set<std::string> exchanged_;
  bool changes_ = false;
  std::set<std::string> unloadable_;
  std::vector<std::string> loaded_;  // every VersionDate request, in order

  const std::string& Head() const override { return head_; }
  std::vector<std::pair<std::string, Hash>> References() const override { return {refs_.begin(), refs_.end()}; }
  const std::vector<Hash>& OrderedVersions() const override { return ordered_; }
  Hash FirstParent(const Hash& hash) const override {
    auto it = parents_.find(hash);
    return it == parents_.end() || it->second.empty() ? Hash() : it->second.front();
  }
  Result<TimeMs> VersionDate(const Hash& hash) override {
    loaded_.push_back(hash);
    if (unloadable_.count(hash)) return builtins::Throwf("cannot read version {}", hash);
    return dates_.at(hash);
  }
  bool IsExchanged(const Hash& hash) const override { return exchanged_.count(hash) > 0; }
  bool HasChanges() override { return changes_; }

 private:
  std::vector<Hash> ordered_;
  std::map<Hash, TimeMs> dates_;
  std::map<Hash, std::vector<Hash>> parents_;
};

}  // namespace render::testing
