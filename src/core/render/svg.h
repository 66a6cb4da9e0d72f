// Drawing of a laid-out history graph as SVG text, and its rasterisation into
// a PNG file.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/builtins/error.h"
#include "core/builtins/paths.h"
#include "core/render/graph.h"

namespace render {

// Geometry of the picture in SVG user units.
struct LayoutOptions {
  int MaxWidth = 5120;
  int MaxHeight = 10240;
  int PaddingLeft = 32;
  int PaddingTop = 32;
  int NodeRadius = 8;
  int GapHorizontal = 24;
  int GapVertical = 48;
  int LineWidth = 2;
};

// Colour texts go into style attributes as they are.
struct ThemeOptions {
  std::vector<std::string> BranchColors;  // per track in track order, reused cyclically
  std::map<std::string, std::string> TrackSpecificColors;  // track name -> colour, overriding the list
  std::string HeadStrokeColor;  // HEAD ring and work-in-progress node
};

ThemeOptions DarkTheme();
ThemeOptions LightTheme();

struct RenderOptions {
  float ResolutionMultiplier = 1;  // PNG pixels per SVG user unit
};

// A small SVG writer: one element per line, numbers as decimal integers.
class TavixVG {
 public:
  explicit TavixVG(std::string& out) : out_(out) {}
  void Begin(int64_t width, int64_t height);
  void Line(int64_t x1, int64_t y1, int64_t x2, int64_t y2, std::string_view style);
  void Circle(int64_t cx, int64_t cy, int64_t r, std::string_view style);
  void Path(std::string_view d, std::string_view style);
  void End();

 private:
  std::string& out_;
};

// Draws the graph. When the picture is cut by the maximum height, EndNode and
// NextNode of the graph move to the last whole row and the row below it; the
// graph is otherwise left as it is.
std::string RenderAsSVG(GraphStructureInternal& graph, const LayoutOptions& layout, const ThemeOptions& theme);

// The SVG text could not be loaded for rasterising. The command shows
// Diagnostic() to people before the error itself.
class SvgLoadError : public builtins::ErrorImpl {
 public:
  explicit SvgLoadError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  std::string Diagnostic() const { return "Error loading SVG: " + message_ + "\n"; }

 private:
  std::string message_;
};

// Rasterises the SVG text into a PNG file at path (extension exactly ".png"),
// width and height multiplied by the options' multiplier. The rasteriser is
// loaded on the first call.
Error ConvertSVGToPNG(const builtins::AbsPath& path, std::string_view svg, const RenderOptions& options);

}  // namespace render
