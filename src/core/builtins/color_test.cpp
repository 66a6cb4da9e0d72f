#include "core/builtins/color.h"

#include <gtest/gtest.h>

namespace builtins {
namespace {

// Text styled into one buffer is what the style's function gives the joined
// pieces, with colour on and off.
TEST(Color, AppendedStylesMatchTheStyleFunctions) {
  bool was = ColorEnabled();
  const std::pair<Style, std::string (*)(std::string_view)> styles[] = {
      {Style::Red, Red},   {Style::Green, Green}, {Style::Yellow, Yellow}, {Style::Blue, Blue},
      {Style::Magenta, Magenta}, {Style::Cyan, Cyan}, {Style::Gray, Gray},     {Style::Bold, Bold},
  };
  for (bool on : {false, true}) {
    SetColorEnabled(on);
    for (const auto& [style, function] : styles) {
      std::string out = "before ";
      AppendStyled(out, style, {" [", "edit", "]"});
      EXPECT_EQ(out, "before " + function(" [edit]")) << on;
      std::string empty;
      AppendStyled(empty, style, {});
      EXPECT_EQ(empty, function("")) << on;
    }
    EXPECT_EQ(StripStyles(Gray("x") + Bold("y")), "xy");
  }
  SetColorEnabled(was);
}

}  // namespace
}  // namespace builtins
