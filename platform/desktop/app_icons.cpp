// The app's icon in the user's hicolor theme: one PNG per size, drawn from the PNG or
// .icns image the bundle names through gdk-pixbuf's loaders for those two formats only.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/desktop/desktop_entry.h"
#include "platform/files/beneath.h"
#include "platform/files/files.h"

namespace hv::platform {

const std::vector<int> iconSizes = {16, 22, 24, 32, 48, 64, 96, 128, 256, 512};
const size_t iconBytesLimit = 16 << 20;
const int64_t iconPixelsLimit = int64_t{2048} * 2048;

namespace {

const unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

uint32_t bigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

bool isPng(std::string_view bytes) {
  return bytes.size() >= 8 && std::memcmp(bytes.data(), kPngSignature, 8) == 0;
}

bool isIcns(std::string_view bytes) { return bytes.size() >= 8 && bytes.substr(0, 4) == "icns"; }

// A PNG's own width and height, from its header, before anything is decoded.
bool pngWithinLimit(std::string_view png) {
  // The signature, then the IHDR chunk: length, type, width, height.
  if (png.size() < 24 || png.substr(12, 4) != "IHDR") return false;
  const auto* p = reinterpret_cast<const unsigned char*>(png.data());
  const int64_t w = bigEndian32(p + 16), h = bigEndian32(p + 20);
  return w > 0 && h > 0 && w * h <= iconPixelsLimit;
}

// An .icns holds images of fixed small sizes, and PNGs of any size: each PNG in it is
// held to the limit too.
bool icnsWithinLimit(std::string_view icns) {
  size_t at = 8;
  while (at + 8 <= icns.size()) {
    const uint32_t length =
        bigEndian32(reinterpret_cast<const unsigned char*>(icns.data()) + at + 4);
    if (length < 8 || length > icns.size() - at) return false;
    std::string_view data = icns.substr(at + 8, length - 8);
    if (isPng(data) && !pngWithinLimit(data)) return false;
    at += length;
  }
  return true;
}

// Any loader that says its size first is held to the limit before it allocates: a size
// of zero asked for in return makes it give up.
void onSizePrepared(GdkPixbufLoader* loader, int width, int height, gpointer tooLarge) {
  if (width <= 0 || height <= 0 || int64_t{width} * height > iconPixelsLimit) {
    *static_cast<bool*>(tooLarge) = true;
    gdk_pixbuf_loader_set_size(loader, 0, 0);
  }
}

// The image in `bytes`, or nothing with the reason in `why`.
GdkPixbuf* decodeIcon(std::string_view bytes, std::string* why) {
  const char* type = isPng(bytes) ? "png" : isIcns(bytes) ? "icns" : nullptr;
  if (!type) {
    *why = "is neither a PNG nor an .icns image";
    return nullptr;
  }
  if (type == std::string_view("png") ? !pngWithinLimit(bytes) : !icnsWithinLimit(bytes)) {
    *why = "is larger than 2048 \u00d7 2048 pixels";
    return nullptr;
  }
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, nullptr);
  if (!loader) {
    *why = "can\u2019t be read here: no loader for its format";
    return nullptr;
  }
  bool tooLarge = false;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(onSizePrepared), &tooLarge);
  bool ok = true;
  // In pieces, so that a size found too large ends the reading at the next piece.
  constexpr size_t kPiece = 64 << 10;
  for (size_t at = 0; ok && !tooLarge && at < bytes.size(); at += kPiece) {
    const size_t n = std::min(kPiece, bytes.size() - at);
    ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data() + at), n,
                                 nullptr);
  }
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok && !tooLarge;
  GdkPixbuf* image = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (image &&
      int64_t{gdk_pixbuf_get_width(image)} * gdk_pixbuf_get_height(image) > iconPixelsLimit) {
    tooLarge = true;
    image = nullptr;
  }
  if (image) g_object_ref(image);
  g_object_unref(loader);
  if (!image)
    *why = tooLarge ? "is larger than 2048 \u00d7 2048 pixels" : "is not an image that can be read";
  return image;
}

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
  if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
      gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB)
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

// The icons of `id` there are, in every size folder, not just the sizes written today: an
// older setup may have written others.
std::vector<std::string> iconsOf(const std::string& dataHome, const std::string& id) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& size : std::filesystem::directory_iterator(hicolor(dataHome), error)) {
    std::string icon = size.path().string() + "/apps/" + id + ".png";
    struct stat st;
    if (::lstat(icon.c_str(), &st) == 0) found.push_back(std::move(icon));
  }
  return found;
}

}  // namespace

std::vector<std::string> removeIcons(const std::string& dataHome, const std::string& id) {
  std::vector<std::string> removed;
  for (const std::string& icon : iconsOf(dataHome, id))
    if (::unlink(icon.c_str()) == 0) removed.push_back(icon);
  return removed;
}

std::vector<std::string> writeIcons(const std::string& dataHome, const std::string& id,
                                    const std::string& bundle, const std::string& image,
                                    std::string* why) {
  std::vector<std::string> written;
  std::string reason;
  GdkPixbuf* source = nullptr;
  const std::string top = bundle.empty() || bundle.back() == '/' ? bundle : bundle + "/";
  if (bundle.empty() || image.compare(0, top.size(), top) != 0) {
    reason = refusalWords(BeneathRefusal::outside);
  } else {
    // The image is named by the payload: read without ever waiting on it, only from
    // inside the bundle, and bounded in bytes and in pixels, since this runs after the
    // new copy is in place and the run has to end.
    BeneathRead read = readBeneath(bundle, image.substr(top.size()), iconBytesLimit);
    if (!read.bytes) {
      reason = read.refusal == BeneathRefusal::tooLarge
                   ? "is larger than " + std::to_string(iconBytesLimit >> 20) + " MB"
                   : refusalWords(read.refusal);
    } else {
      source = decodeIcon(*read.bytes, &reason);
    }
  }
  if (why) *why = reason;
  if (!source) return written;
  const int own = std::max(gdk_pixbuf_get_width(source), gdk_pixbuf_get_height(source));
  // Drawn no larger than the image, except at the smallest size: a tiny image still gets
  // one icon. Largest first, each from the one before: bilinear steps of at most about
  // half keep the small sizes sharp at a fraction of the cost of one large filter.
  std::vector<int> sizes;
  for (int size : iconSizes)
    if (size <= own || size == iconSizes.front()) sizes.push_back(size);
  std::reverse(sizes.begin(), sizes.end());
  std::vector<GdkPixbuf*> squares;
  GdkPixbuf* from = source;
  for (int size : sizes) {
    GdkPixbuf* square = squared(from, size);
    if (!square) continue;
    squares.push_back(square);
    from = square;
  }
  g_object_unref(source);
  // Encoding is most of the work, and the largest size about as much as all the others:
  // it is encoded on a thread of its own meanwhile.
  std::vector<std::string> encoded(squares.size());
  std::vector<char> ok(squares.size(), 0);
  auto encode = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) ok[i] = encodePng(squares[i], &encoded[i]);
  };
  std::thread largest;
  size_t rest = 0;
  if (squares.size() > 1) {
    try {
      largest = std::thread(encode, 0, 1);
      rest = 1;
    } catch (const std::system_error&) {
      // No thread to be had: all of them here.
    }
  }
  encode(rest, squares.size());
  if (largest.joinable()) largest.join();
  std::vector<std::pair<std::string, std::string>> icons;
  for (size_t i = 0; i < squares.size(); ++i) {
    const int size = gdk_pixbuf_get_width(squares[i]);
    g_object_unref(squares[i]);
    if (!ok[i]) continue;
    const std::string path = iconPath(dataHome, size, id);
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    icons.emplace_back(path, std::move(encoded[i]));
  }
  // Each written aside, flushed and renamed into place, all together: a launcher never
  // reads half an icon, not even after a power cut.
  std::vector<bool> placed = replaceFiles(icons);
  for (size_t i = 0; i < icons.size(); ++i)
    if (placed[i]) written.push_back(icons[i].first);
  // An update's icon replaces the old one whole: the sizes it no longer has go, once the
  // new ones are in place.
  for (const std::string& old : iconsOf(dataHome, id))
    if (std::find(written.begin(), written.end(), old) == written.end()) (void)::unlink(old.c_str());
  std::reverse(written.begin(), written.end());
  return written;
}

}  // namespace hv::platform
