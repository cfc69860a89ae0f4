// What the X server shows, and how a window is shaped: for tests that judge the look of
// the window as a person sees it, compositor included.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/e2e.h"

namespace hv::testing {

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Box&) const = default;
};

// The rectangles of a window's input shape (where it takes the pointer) or bounding shape
// (its outline), in the window's own coordinates. A window never shaped has one
// rectangle, itself.
std::vector<Box> inputShape(unsigned long window);
std::vector<Box> boundingShape(unsigned long window);
// The smallest box holding every rectangle; none for no rectangles.
std::optional<Box> extentOf(const std::vector<Box>& boxes);
// Whether (x, y) lies in one of the rectangles.
bool inside(const std::vector<Box>& boxes, int x, int y);

// Where a window's panel is: the part of it that takes the pointer, in root coordinates.
std::optional<Box> panelOf(const XWin& win);

// A picture of the whole screen as it is shown now (through the compositor when one runs).
class ScreenSnap {
 public:
  static std::optional<ScreenSnap> take();
  int width() const { return width_; }
  int height() const { return height_; }
  // 0xRRGGBB.
  uint32_t at(int x, int y) const { return pixels_[static_cast<size_t>(y) * width_ + x]; }
  // The mean of the three channels, 0 to 255.
  double lightness(int x, int y) const;
  // Writes it as a PNG, making the folders on the way: whether that worked.
  bool save(const std::string& path) const;

 private:
  int width_ = 0, height_ = 0;
  std::vector<uint32_t> pixels_;
};

// The pixels of a PNG file as 0xAARRGGBB (premultiplied, as cairo reads them), row by row;
// nothing when it cannot be read.
struct Picture {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
  uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};
std::optional<Picture> readPng(const std::string& path);

// Whether two 0x..RRGGBB colours differ by at most `tolerance` in each channel.
bool near(uint32_t a, uint32_t b, int tolerance);

}  // namespace hv::testing
