#pragma once
// The setup window's own shadow: under a compositor the window has a clear margin round
// its rounded panel, and the panel's shadow fades out across it.
#include <cairo.h>

#include <cstdint>

namespace hv::platform {

// The corner radius of the panel.
constexpr double kPanelRadius = 10;

// The shadow's opacity (0 to 255) at pixel (x, y) of a window that holds a panel of
// `width` x `height` with a clear `margin` all round: darkest beside the panel, none at
// the window's edges.
uint8_t shadowAlpha(int x, int y, int width, int height, int margin);

// The whole shadow, as premultiplied ARGB (black at shadowAlpha): drawn once per size.
// The caller owns the surface.
cairo_surface_t* shadowFor(int width, int height, int margin);

}  // namespace hv::platform
