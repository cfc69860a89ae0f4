// The app's icon in the user's hicolor theme: one PNG per size, drawn from whatever image
// the bundle names (an .icns, a PNG...) through gdk-pixbuf's loaders.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/desktop_entry.h"
#include "platform/files.h"

namespace hv::platform {

const std::vector<int> iconSizes = {16, 22, 24, 32, 48, 64, 96, 128, 256, 512};

namespace {

std::string hicolor(const std::string& dataHome) { return dataHome + "/icons/hicolor"; }

std::string iconPath(const std::string& dataHome, int size, const std::string& id) {
  const std::string n = std::to_string(size);
  return hicolor(dataHome) + "/" + n + "x" + n + "/apps/" + id + ".png";
}

// The image on a transparent square of `size`, scaled to fit and centred, so an image
// that is not square keeps its proportions.
GdkPixbuf* squared(GdkPixbuf* image, int size) {
  const int w = gdk_pixbuf_get_width(image), h = gdk_pixbuf_get_height(image);
  // Already the square asked for: taken as it is, with an alpha channel added if need be.
  if (w == size && h == size) return gdk_pixbuf_add_alpha(image, FALSE, 0, 0, 0);
  const double scale = static_cast<double>(size) / std::max(w, h);
  const int sw = std::max(1, static_cast<int>(w * scale + 0.5));
  const int sh = std::max(1, static_cast<int>(h * scale + 0.5));
  GdkPixbuf* square = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
  if (!square) return nullptr;
  gdk_pixbuf_fill(square, 0);
  const int x = (size - sw) / 2, y = (size - sh) / 2;
  gdk_pixbuf_composite(image, square, x, y, sw, sh, x, y, scale, scale, GDK_INTERP_BILINEAR, 255);
  return square;
}

void appendPng(png_structp png, png_bytep data, size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), length);
}

// The image as PNG bytes. Written with libpng itself rather than through gdk-pixbuf's
// saver, whose fixed settings try every row filter at the default deflate level: an
// icon's flat colours and smooth edges pack nearly as well with the "sub" filter and the
// fastest level, at a fraction of the time, and the icons are written while the person
// waits for the install to end.
bool encodePng(GdkPixbuf* pixbuf, std::string* out) {
  if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB)
    return false;
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  // libpng reports its failures by a jump back here; nothing on this frame needs unwinding.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, appendPng, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y)
    png_write_row(png, const_cast<png_bytep>(pixels + static_cast<ptrdiff_t>(y) * stride));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

bool savePng(GdkPixbuf* pixbuf, const std::string& path) {
  std::string bytes;
  if (!encodePng(pixbuf, &bytes)) return false;
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  // Written aside, flushed and renamed into place: a launcher never reads half an icon,
  // not even after a power cut.
  return replaceFile(path, bytes);
}

}  // namespace

std::vector<std::string> removeIcons(const std::string& dataHome, const std::string& id) {
  std::vector<std::string> removed;
  std::error_code error;
  // Every size folder, not just the sizes written today: an older setup may have
  // written others.
  for (const auto& size : std::filesystem::directory_iterator(hicolor(dataHome), error)) {
    const std::string icon = size.path().string() + "/apps/" + id + ".png";
    if (::unlink(icon.c_str()) == 0) removed.push_back(icon);
  }
  return removed;
}

std::vector<std::string> writeIcons(const std::string& dataHome, const std::string& id,
                                    const std::string& image) {
  std::vector<std::string> written;
  GdkPixbuf* source = gdk_pixbuf_new_from_file(image.c_str(), nullptr);
  if (!source) return written;
  // An update's icon replaces the old one whole, sizes it no longer has included.
  (void)removeIcons(dataHome, id);
  const int own = std::max(gdk_pixbuf_get_width(source), gdk_pixbuf_get_height(source));
  // Drawn no larger than the image, except at the smallest size: a tiny image still gets
  // one icon. Largest first, each from the one before: bilinear steps of at most about
  // half keep the small sizes sharp at a fraction of the cost of one large filter.
  std::vector<int> sizes;
  for (int size : iconSizes)
    if (size <= own || size == iconSizes.front()) sizes.push_back(size);
  std::reverse(sizes.begin(), sizes.end());
  GdkPixbuf* from = source;
  for (int size : sizes) {
    GdkPixbuf* square = squared(from, size);
    if (!square) continue;
    const std::string path = iconPath(dataHome, size, id);
    if (savePng(square, path)) written.push_back(path);
    if (from != source) g_object_unref(from);
    from = square;
  }
  if (from != source) g_object_unref(from);
  g_object_unref(source);
  std::reverse(written.begin(), written.end());
  return written;
}

}  // namespace hv::platform
