// cache/graph.cache, the node cache of the history graph: decoded, then used
// by the layout of a small history and drawn, as "render graph" does.
#include <string>

#include "core/render/graph.h"
#include "core/render/svg.h"
#include "fuzz.h"

namespace {

// Versions v0..v5 created one millisecond apart; main ends at v4, feature
// (branched at v2) at v5. Hashes are short: the cache may name any text.
class History : public render::HistorySource {
 public:
  History() {
    for (int i = 0; i < 6; ++i) ordered_.push_back("v" + std::to_string(i));
  }
  const std::string& Head() const override { return head_; }
  std::vector<std::pair<std::string, builtins::Hash>> References() const override {
    return {{"feature", "v5"}, {"main", "v4"}};
  }
  const std::vector<builtins::Hash>& OrderedVersions() const override { return ordered_; }
  builtins::Hash FirstParent(const builtins::Hash& hash) const override {
    static const std::map<std::string, std::string> parents = {
        {"v1", "v0"}, {"v2", "v1"}, {"v3", "v2"}, {"v4", "v3"}, {"v5", "v2"}};
    auto found = parents.find(hash);
    return found == parents.end() ? "" : found->second;
  }
  builtins::Result<render::TimeMs> VersionDate(const builtins::Hash& hash) override {
    for (size_t i = 0; i < ordered_.size(); ++i) {
      if (ordered_[i] == hash) return render::TimeMs(std::chrono::milliseconds(1000 + int64_t(i)));
    }
    return builtins::Error::New("no version " + hash);
  }
  bool IsExchanged(const builtins::Hash& hash) const override { return hash == "v1"; }
  bool HasChanges() override { return true; }

 private:
  std::string head_ = "main";
  std::vector<builtins::Hash> ordered_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = fuzz::AsText(data, size);
  (void)render::decodeNodeCache(bytes);
  static const builtins::AbsPath cacheFile = builtins::NewAbsPath(fuzz::Scratch() + "/cache/graph.cache");
  static const render::ThemeOptions theme = render::DarkTheme();
  for (int window : {1000, 2}) {
    fuzz::WriteFile(cacheFile.String(), bytes);
    History history;
    render::GraphStructureOptions options;
    options.MaxVersions = window;
    if (window == 2) {
      options.HasStartHash = true;
      options.StartHash = "v3";
    }
    builtins::Result<render::GraphStructureInternal> graph = render::BuildGraphStructure(options, history, cacheFile);
    if (graph.ok()) (void)render::RenderAsSVG(*graph, render::LayoutOptions{}, theme);
  }
  return 0;
}
