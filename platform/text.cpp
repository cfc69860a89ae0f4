#include "platform/text.h"

#include <glib.h>

#include <cstring>
#include <memory>

namespace hv::platform {
namespace {

struct GFreeDeleter {
  void operator()(gchar* p) const { g_free(p); }
};
using GText = std::unique_ptr<gchar, GFreeDeleter>;

// The canonical decomposition, or nothing when the text is not valid UTF-8 (a zero byte
// inside counts as invalid too).
GText decomposed(const std::string& s) {
  auto length = static_cast<gssize>(s.size());
  if (!g_utf8_validate(s.data(), length, nullptr)) return nullptr;
  return GText(g_utf8_normalize(s.data(), length, G_NORMALIZE_NFD));
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What a path may carry unescaped: the unreserved characters, the sub-delimiters, ":",
// "@" and the "/" between segments.
bool pathSafe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != 0 && std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr;
}

}  // namespace

bool canonicallyEqual(const std::string& a, const std::string& b) {
  if (a == b) return true;
  GText da = decomposed(a);
  GText db = decomposed(b);
  if (!da || !db) return false;  // byte-wise, and the bytes differ
  return std::string(da.get()) == std::string(db.get());
}

std::string percentEncodePath(const std::string& path) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (pathSafe(c)) {
      out += ch;
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0xF];
    }
  }
  return out;
}

std::optional<std::string> percentDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A zero byte written as it is says the same as "%00".
    if (text[i] == '\0') return std::nullopt;
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hexValue(text[i + 1]);
    int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    int byte = hi * 16 + lo;
    if (byte == 0) return std::nullopt;
    out += static_cast<char>(byte);
    i += 2;
  }
  return out;
}

}  // namespace hv::platform
