#include "platform/data/text.h"

#include <glib.h>

#include <cstdint>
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

// The length of the well-formed UTF-8 sequence that starts at `i` (with its code point in
// `codePoint`), or 0 when the bytes there are not one: a stray or missing continuation
// byte, an overlong form, a surrogate or anything past U+10FFFF.
size_t utf8SequenceAt(std::string_view s, size_t i, uint32_t* codePoint) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len;
  uint32_t cp;
  if (c < 0x80) {
    len = 1;
    cp = c;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  if (codePoint) *codePoint = cp;
  return len;
}

void appendHex(std::string& out, unsigned value) {
  static const char digits[] = "0123456789abcdef";
  out += "\\x";
  out += digits[(value >> 4) & 0xF];
  out += digits[value & 0xF];
}

}  // namespace

bool isUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = utf8SequenceAt(s, i, nullptr);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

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

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t len = utf8SequenceAt(text, i, &cp);
    if (len == 0) {
      appendHex(out, static_cast<unsigned char>(text[i]));
      i += 1;
      continue;
    }
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
      appendHex(out, cp);
    } else if (cp == '\\') {
      out += "\\\\";
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace hv::platform
