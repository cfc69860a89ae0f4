/*
 * Reads window shapes and pictures back from the X server, and pictures from PNG files, so that
 * tests can compare boxes and pixels. Each query opens a display connection of its own through Dpy
 * and closes it on return, so the calls share no state and need no order. Shape rectangles go
 * through shapeOf, then extentOf joins them and panelOf moves the result to root coordinates. A
 * snap is copied into plain memory once, so later reads of it need no server. Failures come back
 * as an empty optional, an empty list or false.
 */
#include "support/screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <cairo.h>

#include <cstdlib>
#include <filesystem>

namespace hv::testing {
namespace {

struct Dpy {
  Display* d = XOpenDisplay(nullptr);
  ~Dpy() {
    if (d) XCloseDisplay(d);
  }
};

// The rectangles are copied into Box values because the list Xlib returns has to be released with
// XFree before the connection closes. Without a display the answer is an empty list, which
// extentOf turns into no box.
std::vector<Box> shapeOf(unsigned long window, int kind) {
  Dpy dpy;
  std::vector<Box> out;
  if (!dpy.d) return out;
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(dpy.d, window, kind, &count, &ordering);
  for (int i = 0; i < count; ++i) {
    out.push_back(Box{rects[i].x, rects[i].y, rects[i].width, rects[i].height});
  }
  if (rects) XFree(rects);
  return out;
}

}  // namespace

std::vector<Box> inputShape(unsigned long window) { return shapeOf(window, ShapeInput); }
std::vector<Box> boundingShape(unsigned long window) { return shapeOf(window, ShapeBounding); }

// Works on edges rather than sizes, starting from the first rectangle. {10, 10, 20, 5} and {0, 12,
// 15, 10} give edges 0 to 30 and 10 to 22, so the answer is {0, 10, 30, 12}.
std::optional<Box> extentOf(const std::vector<Box>& boxes) {
  if (boxes.empty()) return std::nullopt;
  int x0 = boxes[0].x, y0 = boxes[0].y;
  int x1 = x0 + boxes[0].width, y1 = y0 + boxes[0].height;
  for (const Box& b : boxes) {
    x0 = std::min(x0, b.x);
    y0 = std::min(y0, b.y);
    x1 = std::max(x1, b.x + b.width);
    y1 = std::max(y1, b.y + b.height);
  }
  return Box{x0, y0, x1 - x0, y1 - y0};
}

bool inside(const std::vector<Box>& boxes, int x, int y) {
  for (const Box& b : boxes)
    if (x >= b.x && x < b.x + b.width && y >= b.y && y < b.y + b.height) return true;
  return false;
}

std::optional<Box> panelOf(const XWin& win) {
  std::optional<Box> box = extentOf(inputShape(win.id));
  if (box) box->x += win.x, box->y += win.y;
  return box;
}

std::optional<ScreenSnap> ScreenSnap::take() {
  Dpy dpy;
  if (!dpy.d) return std::nullopt;
  Window root = DefaultRootWindow(dpy.d);
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(dpy.d, root, &attrs)) return std::nullopt;
  XImage* image = XGetImage(dpy.d, root, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  ScreenSnap snap;
  snap.width_ = attrs.width;
  snap.height_ = attrs.height;
  // Pixels are kept row by row without padding, as at() expects, and the mask drops whatever the
  // server puts above the low 24 bits.
  snap.pixels_.resize(static_cast<size_t>(attrs.width) * attrs.height);
  for (int y = 0; y < attrs.height; ++y)
    for (int x = 0; x < attrs.width; ++x)
      snap.pixels_[static_cast<size_t>(y) * attrs.width + x] =
          static_cast<uint32_t>(XGetPixel(image, x, y)) & 0xffffff;
  XDestroyImage(image);
  return snap;
}

double ScreenSnap::lightness(int x, int y) const {
  uint32_t p = at(x, y);
  return (((p >> 16) & 0xff) + ((p >> 8) & 0xff) + (p & 0xff)) / 3.0;
}

bool ScreenSnap::save(const std::string& path) const {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width_, height_);
  cairo_surface_flush(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  // Cairo may pad its rows, so each row is found by the stride in bytes and not by the width.
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < height_; ++y)
    for (int x = 0; x < width_; ++x)
      reinterpret_cast<uint32_t*>(data + y * stride)[x] = at(x, y);
  cairo_surface_mark_dirty(s);
  bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}

std::optional<Picture> readPng(const std::string& path) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return std::nullopt;
  }
  Picture p;
  p.width = cairo_image_surface_get_width(s);
  p.height = cairo_image_surface_get_height(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  const bool alpha = cairo_image_surface_get_format(s) == CAIRO_FORMAT_ARGB32;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      uint32_t v = reinterpret_cast<const uint32_t*>(data + y * stride)[x];
      // Without an alpha format the top byte carries no meaning, so it is set to opaque and
      // pictures from either kind of file compare alike.
      p.pixels.push_back(alpha ? v : (v | 0xff000000u));
    }
  cairo_surface_destroy(s);
  return p;
}

// The shifts 0, 8 and 16 cover blue, green and red; the top byte is never compared. With a
// tolerance of 2, 0x102030 is near 0x122030 but not 0x132030.
bool near(uint32_t a, uint32_t b, int tolerance) {
  for (int shift = 0; shift <= 16; shift += 8) {
    int ca = static_cast<int>((a >> shift) & 0xff), cb = static_cast<int>((b >> shift) & 0xff);
    if (std::abs(ca - cb) > tolerance) return false;
  }
  return true;
}

}  // namespace hv::testing
