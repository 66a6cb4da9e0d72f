/*
 * Draws icons by painting shapes one over another on a square RGBA canvas. A shape is a function
 * from a point to its signed distance, in coordinates from 0 to 1, and Canvas::Fill turns that
 * distance into pixel coverage and blends the colour. Distances combine simply: min joins two
 * shapes, subtracting a number grows one, adding shrinks it. Fills go from back to front, so their
 * order decides what stays visible.
 */
#include "vistaloom/osview/icons.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <vector>

namespace osview {

namespace {

// A point in unit coordinates, with y running downwards as the rows do.
struct Vec {
  float x, y;
};

struct Rgba {
  float r, g, b, a;  // 0..255
};

Rgba lerp(Rgba top, Rgba bottom, float t) {
  // Points beyond the ends of a gradient take its end colour instead of running out of range.
  t = std::clamp(t, 0.0f, 1.0f);
  return {top.r + (bottom.r - top.r) * t, top.g + (bottom.g - top.g) * t, top.b + (bottom.b - top.b) * t,
          top.a + (bottom.a - top.a) * t};
}

// Signed distances in unit coordinates (0..1 across the picture): negative
// inside, positive outside.
float roundedBox(Vec p, float x0, float y0, float x1, float y1, float radius) {
  float cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
  // The box is shrunk by the radius and the radius is given back at the end, which rounds the
  // corners. The radius must be at most half the shorter side.
  float hx = (x1 - x0) / 2 - radius, hy = (y1 - y0) / 2 - radius;
  float qx = std::fabs(p.x - cx) - hx, qy = std::fabs(p.y - cy) - hy;
  float outside = std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f));
  // At most one of the first two terms is not zero: the distance to the shrunk box from outside
  // it, or the negative depth within it.
  return outside + std::min(std::max(qx, qy), 0.0f) - radius;
}

float circle(Vec p, Vec centre, float radius) { return std::hypot(p.x - centre.x, p.y - centre.y) - radius; }

float segment(Vec p, Vec a, Vec b, float halfWidth) {
  float dx = b.x - a.x, dy = b.y - a.y;
  // The nearest point of the line, held between the two ends, which gives round caps. a and b must
  // differ, as their squared distance is the divisor.
  float t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy), 0.0f, 1.0f);
  return std::hypot(p.x - a.x - t * dx, p.y - a.y - t * dy) - halfWidth;
}

// Takes the nearest edge for the size of the distance and counts crossings for the sign. The
// points must not be empty.
float polygon(Vec p, const std::vector<Vec>& points) {
  float best = 1e9f;
  bool inside = false;
  // j trails i by one and starts at the last point, which closes the outline.
  for (size_t i = 0, j = points.size() - 1; i < points.size(); j = i++) {
    Vec a = points[j], b = points[i];
    best = std::min(best, segment(p, a, b, 0));
    // Flips for an edge that a ray to the right crosses. The first test also rules out level
    // edges, so the division by a.y - b.y is never by zero.
    if ((b.y > p.y) != (a.y > p.y) && p.x < (a.x - b.x) * (p.y - b.y) / (a.y - b.y) + b.x) inside = !inside;
  }
  return inside ? -best : best;
}

class Canvas {
 public:
  explicit Canvas(int size) : image_(Image::Blank(size, size)), size_(size) {}

  // Paints colour(v) over every pixel whose centre is inside distance(p) < 0,
  // with the edge pixel covered in proportion.
  void Fill(const std::function<float(Vec)>& distance, const std::function<Rgba(Vec)>& colour) {
    for (int y = 0; y < size_; ++y) {
      for (int x = 0; x < size_; ++x) {
        // Sampled at the pixel's centre, hence the half.
        Vec p{(float(x) + 0.5f) / float(size_), (float(y) + 0.5f) / float(size_)};
        // The distance in pixels moves coverage across one pixel at the edge: at size 100 a
        // distance of 0.002 is 0.2 pixels, so coverage is 0.3; on the edge itself it is 0.5.
        float coverage = std::clamp(0.5f - distance(p) * float(size_), 0.0f, 1.0f);
        if (coverage <= 0) continue;
        Rgba c = colour(p);
        over(image_.At(x, y), c.r, c.g, c.b, c.a * coverage);
      }
    }
  }

  void Fill(const std::function<float(Vec)>& distance, Rgba colour) {
    Fill(distance, [colour](Vec) { return colour; });
  }

  // Moves the picture out, so the canvas must not be painted on afterwards.
  Image Take() { return std::move(image_); }

 private:
  // Blends source over destination with colours that are not multiplied by alpha.
  static void over(uint8_t* px, float r, float g, float b, float a) {
    float s = a / 255.0f, t = px[3] / 255.0f;
    float outA = s + t * (1 - s);
    // Both layers are fully transparent here, and outA is the divisor below.
    if (outA <= 0) return;
    // White at half coverage over an empty pixel gives 255 * 0.5 / 0.5 = 255 with alpha 128: edges
    // keep their full colour and do not darken.
    auto mix = [&](float top, uint8_t below) { return (top * s + below * t * (1 - s)) / outA; };
    px[0] = uint8_t(std::lround(std::clamp(mix(r, px[0]), 0.0f, 255.0f)));
    px[1] = uint8_t(std::lround(std::clamp(mix(g, px[1]), 0.0f, 255.0f)));
    px[2] = uint8_t(std::lround(std::clamp(mix(b, px[2]), 0.0f, 255.0f)));
    px[3] = uint8_t(std::lround(outA * 255.0f));
  }

  Image image_;
  int size_;
};

constexpr Rgba kWhite{255, 255, 255, 255};

}  // namespace

Image DrawFolderIcon(int size) {
  Canvas canvas(size);
  // Tab and back wall, then the front flap a shade lighter.
  canvas.Fill([](Vec p) { return roundedBox(p, 0.08f, 0.16f, 0.44f, 0.32f, 0.04f); }, Rgba{71, 140, 214, 255});
  canvas.Fill([](Vec p) { return roundedBox(p, 0.08f, 0.22f, 0.92f, 0.84f, 0.05f); }, Rgba{79, 152, 226, 255});
  // The flap is 0.52 high, from 0.32 to 0.84, so the gradient spans exactly its height.
  canvas.Fill([](Vec p) { return roundedBox(p, 0.08f, 0.32f, 0.92f, 0.84f, 0.05f); },
              [](Vec p) { return lerp(Rgba{142, 198, 250, 255}, Rgba{102, 170, 240, 255}, (p.y - 0.32f) / 0.52f); });
  // A light strip along the flap's top edge. It is 0.015 high, so it covers less than a full pixel
  // at sizes below 67 and fades instead of vanishing.
  canvas.Fill([](Vec p) { return roundedBox(p, 0.08f, 0.32f, 0.92f, 0.335f, 0.0f); }, Rgba{188, 222, 252, 255});
  return canvas.Take();
}

Image DrawDocumentIcon(int size) {
  Canvas canvas(size);
  const std::vector<Vec> page{{0.2f, 0.08f}, {0.62f, 0.08f}, {0.8f, 0.26f}, {0.8f, 0.92f}, {0.2f, 0.92f}};
  // The corners on the page's slanted edge are shared with page, so the fold lies flush against
  // the cut.
  const std::vector<Vec> fold{{0.62f, 0.08f}, {0.62f, 0.26f}, {0.8f, 0.26f}};
  float line = 0.012f;
  // The page grown by line is painted first; the page then covers all but a rim, about 1.2 pixels
  // wide at size 100.
  canvas.Fill([&](Vec p) { return polygon(p, page) - line; }, Rgba{150, 150, 155, 255});
  canvas.Fill([&](Vec p) { return polygon(p, page); },
              [](Vec p) { return lerp(Rgba{255, 255, 255, 255}, Rgba{236, 236, 240, 255}, p.y); });
  canvas.Fill([&](Vec p) { return polygon(p, fold) - line / 2; }, Rgba{150, 150, 155, 255});
  canvas.Fill([&](Vec p) { return polygon(p, fold); }, Rgba{218, 218, 224, 255});
  return canvas.Take();
}

Image DrawUpEmblem() {
  Canvas canvas(100);
  constexpr Rgba kBlue{24, 112, 220, 255};
  // A shaft that runs right along the bottom and bends up into the head.
  auto shaft = [](Vec p) {
    float corner = std::hypot(p.x - 0.48f, p.y - 0.5f);
    // A quarter ring of radius 0.3 round (0.48, 0.5). It meets the low part at (0.48, 0.8) and the
    // rise at (0.78, 0.5). Elsewhere the huge distance takes it out of the min.
    float bend = (p.x >= 0.48f && p.y >= 0.5f) ? std::fabs(corner - 0.3f) - 0.085f : 1e9f;
    float low = segment(p, {0.2f, 0.8f}, {0.48f, 0.8f}, 0.085f);
    float rise = segment(p, {0.78f, 0.5f}, {0.78f, 0.42f}, 0.085f);
    return std::min({bend, low, rise});
  };
  const std::vector<Vec> head{{0.56f, 0.44f}, {1.0f, 0.44f}, {0.78f, 0.1f}};
  // The white rim, 4 pixels wide, comes first so that the emblem stands out on any folder colour.
  canvas.Fill([&](Vec p) { return std::min(shaft(p), polygon(p, head)) - 0.04f; }, kWhite);
  canvas.Fill([&](Vec p) { return std::min(shaft(p), polygon(p, head)); }, kBlue);
  return canvas.Take();
}

Image DrawProductEmblem() {
  Canvas canvas(100);
  std::vector<Vec> hexagon;
  for (int i = 0; i < 6; ++i) {
    // The corners lie at 30, 90, 150 degrees and so on, which puts one at the bottom and one at
    // the top.
    float angle = float(M_PI) / 3 * float(i) + float(M_PI) / 6;
    hexagon.push_back({0.5f + 0.44f * std::cos(angle), 0.5f + 0.44f * std::sin(angle)});
  }
  canvas.Fill([&](Vec p) { return polygon(p, hexagon) - 0.03f; }, kWhite);
  // Shrunk by 0.02 over white grown by 0.03, which leaves a rim about 5 pixels wide.
  canvas.Fill([&](Vec p) { return polygon(p, hexagon) + 0.02f; },
              [](Vec p) { return lerp(Rgba{255, 160, 40, 255}, Rgba{232, 96, 20, 255}, p.y); });
  canvas.Fill([](Vec p) { return std::min(roundedBox(p, 0.28f, 0.26f, 0.72f, 0.38f, 0.03f),
                                          roundedBox(p, 0.44f, 0.26f, 0.56f, 0.76f, 0.03f)); },
              kWhite);
  return canvas.Take();
}

Image DrawGitEmblem() {
  Canvas canvas(100);
  const std::vector<Vec> diamond{{0.5f, 0.04f}, {0.96f, 0.5f}, {0.5f, 0.96f}, {0.04f, 0.5f}};
  canvas.Fill([&](Vec p) { return polygon(p, diamond) - 0.03f; }, kWhite);
  canvas.Fill([&](Vec p) { return polygon(p, diamond) + 0.02f; },
              [](Vec p) { return lerp(Rgba{60, 140, 240, 255}, Rgba{20, 90, 200, 255}, p.y); });
  // A trunk with one branch leaving it, three commits as dots.
  auto branch = [](Vec p) {
    // Lines and dots are joined by min into one shape, so their overlaps are blended once.
    return std::min({segment(p, {0.42f, 0.3f}, {0.42f, 0.72f}, 0.035f),
                     segment(p, {0.42f, 0.42f}, {0.6f, 0.52f}, 0.035f),
                     circle(p, {0.42f, 0.3f}, 0.065f), circle(p, {0.42f, 0.72f}, 0.065f),
                     circle(p, {0.62f, 0.54f}, 0.065f)});
  };
  canvas.Fill(branch, kWhite);
  return canvas.Take();
}

Image DrawProjectIcon() {
  Canvas canvas(512);
  canvas.Fill([](Vec p) { return circle(p, {0.5f, 0.5f}, 0.46f); },
              [](Vec p) { return lerp(Rgba{70, 150, 255, 255}, Rgba{20, 70, 190, 255}, p.y); });
  // The absolute value turns the circle's edge into a ring from radius 0.31 to 0.37, about 31
  // pixels wide.
  canvas.Fill([](Vec p) { return std::fabs(circle(p, {0.5f, 0.5f}, 0.34f)) - 0.03f; }, Rgba{200, 228, 255, 255});
  canvas.Fill([](Vec p) { return circle(p, {0.5f, 0.5f}, 0.14f); }, kWhite);
  return canvas.Take();
}

}  // namespace osview
