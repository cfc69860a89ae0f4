#include "platform/gtk/shadow.h"

#include <algorithm>
#include <cmath>

namespace hv::platform {
namespace {

// The shadow is dropped a little, as under a light from above, and fades from kShade
// beside the panel to nothing at the window's edge.
constexpr int kDrop = 3;
constexpr double kShade = 0.35;

// How far (x, y) lies outside the rounded rectangle (0, 0, w, h) of corner radius r:
// negative inside.
double outside(double x, double y, double w, double h, double r) {
  double dx = std::max(std::abs(x - w / 2) - (w / 2 - r), 0.0);
  double dy = std::max(std::abs(y - h / 2) - (h / 2 - r), 0.0);
  if (dx > 0 && dy > 0) return std::hypot(dx, dy) - r;
  return std::max(std::abs(x - w / 2) - w / 2, std::abs(y - h / 2) - h / 2);
}

// Where the shade is at its full kShade: every pixel whose centre lies inside the
// panel's rectangle less its corner radius on each side (there the distance above is
// negative on both axes). The bounds are inclusive; first > last when there is none.
struct Span {
  int first, last;
};
Span fullShade(int length, int offset) {
  // centre c = i + 0.5 - offset lies in [r, length - r].
  return {static_cast<int>(std::ceil(offset + kPanelRadius - 0.5)),
          static_cast<int>(std::floor(offset + length - kPanelRadius - 0.5))};
}

}  // namespace

uint8_t shadowAlpha(int x, int y, int width, int height, int margin) {
  const double spread = margin - kDrop;
  double d = outside(x + 0.5 - margin, y + 0.5 - margin - kDrop, width, height, kPanelRadius);
  double t = std::clamp(d / spread, 0.0, 1.0);
  // Smooth at both ends: no edge where the shade begins, none where it ends.
  double a = kShade * (1 - t * t * (3 - 2 * t));
  return static_cast<uint8_t>(std::lround(a * 255));
}

cairo_surface_t* shadowFor(int width, int height, int margin) {
  const int w = width + 2 * margin, h = height + 2 * margin;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_surface_flush(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  // Most of the window lies under the panel, at full shade: only the band round it is
  // worked out pixel by pixel (cairo has no blur). This runs on the way to the first
  // page, and the whole window is some 740,000 pixels.
  const uint32_t full = static_cast<uint32_t>(std::lround(kShade * 255)) << 24;
  const Span across = fullShade(width, margin);
  const Span down = fullShade(height, margin + kDrop);
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + y * stride);
    auto shade = [&](int from, int to) {  // [from, to)
      for (int x = from; x < to; ++x)
        row[x] = static_cast<uint32_t>(shadowAlpha(x, y, width, height, margin)) << 24;
    };
    if (y < down.first || y > down.last || across.first > across.last) {
      shade(0, w);
      continue;
    }
    shade(0, across.first);
    std::fill(row + across.first, row + across.last + 1, full);
    shade(across.last + 1, w);
  }
  cairo_surface_mark_dirty(s);
  return s;
}

}  // namespace hv::platform
