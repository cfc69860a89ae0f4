// The window's shadow: the whole surface, drawn with most of it filled at once, is the
// same pixel for pixel as the shade worked out one pixel at a time, for panels large and
// small, margins wide and narrow.
#include "platform/gtk/shadow.h"

#include <gtest/gtest.h>

namespace hv {
namespace {

using platform::shadowAlpha;
using platform::shadowFor;

TEST(Shadow, TheSurfaceIsTheShadePixelByPixel) {
  struct Case {
    int width, height, margin;
  } cases[] = {
      {1000, 660, 24},  // the setup window
      {21, 21, 24},     // the smallest panel with a full-shade middle
      {20, 20, 24},     // twice the corner radius: no full-shade middle at all
      {7, 5, 24},       // smaller than its corners
      {300, 40, 4},     // a narrow margin: the fade spans one pixel
      {301, 199, 13},   // odd sizes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " margin " << c.margin);
    cairo_surface_t* s = shadowFor(c.width, c.height, c.margin);
    ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
    const int w = c.width + 2 * c.margin, h = c.height + 2 * c.margin;
    ASSERT_EQ(cairo_image_surface_get_width(s), w);
    ASSERT_EQ(cairo_image_surface_get_height(s), h);
    const unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    int wrong = 0;
    for (int y = 0; y < h; ++y) {
      const auto* row = reinterpret_cast<const uint32_t*>(data + y * stride);
      for (int x = 0; x < w; ++x) {
        const uint32_t want = static_cast<uint32_t>(shadowAlpha(x, y, c.width, c.height, c.margin))
                              << 24;
        if (row[x] != want && ++wrong <= 3)
          ADD_FAILURE() << "pixel (" << x << ", " << y << "): " << std::hex << row[x]
                        << ", the shade there is " << want;
      }
    }
    EXPECT_EQ(wrong, 0);
    cairo_surface_destroy(s);
  }
}

TEST(Shadow, DarkBesideThePanelAndGoneAtTheWindowsEdge) {
  const int width = 1000, height = 660, margin = 24;
  const int midY = margin + height / 2;
  // The middle of the panel and just beside its left side: the full shade.
  EXPECT_EQ(shadowAlpha(margin + width / 2, midY, width, height, margin), 89);
  EXPECT_EQ(shadowAlpha(margin - 1, midY, width, height, margin), 89);
  // Fading outward, to nothing at the window's edge and in its corners.
  EXPECT_GT(shadowAlpha(margin - 1, midY, width, height, margin),
            shadowAlpha(margin - 10, midY, width, height, margin));
  EXPECT_GT(shadowAlpha(margin - 10, midY, width, height, margin), 0);
  EXPECT_EQ(shadowAlpha(0, midY, width, height, margin), 0);
  EXPECT_EQ(shadowAlpha(0, 0, width, height, margin), 0);
  // Dropped: more shade below the panel than above it, at the same distance.
  EXPECT_GT(shadowAlpha(margin + width / 2, margin + height + 5, width, height, margin),
            shadowAlpha(margin + width / 2, margin - 6, width, height, margin));
}

}  // namespace
}  // namespace hv
