// A look at a property list's bytes before libplist builds anything from them. libplist
// follows nesting by recursion (a deep enough list overflows the stack), copies an object
// once for every reference to it (a small binary list whose arrays share one child grows
// towards a trillion nodes) and stops the process on a dictionary key it cannot hold. The
// lists this program reads are small and plain, so whatever is deep, shared or odd is
// refused here.
#include "platform/data/plist_shape.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace hv::platform {
namespace {

// ---- binary ("bplist00") --------------------------------------------------------------

class Binary {
 public:
  explicit Binary(std::string_view bytes) : b_(bytes) {}

  bool ok() {
    // Header, then at least one object byte, then the 32-byte trailer.
    if (b_.size() < 8 + 1 + 32 || b_.compare(0, 8, "bplist00") != 0) return false;
    size_t t = b_.size() - 32;
    offsetSize_ = byte(t + 6);
    refSize_ = byte(t + 7);
    uint64_t count = be(t + 8, 8), top = be(t + 16, 8), table = be(t + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return false;
    if (count == 0 || count > t || top >= count) return false;
    if (table < 8 || table > t || (t - table) / offsetSize_ < count) return false;
    count_ = count;
    table_ = table;
    end_ = t;
    entered_.assign(count, false);
    return walk(top);
  }

 private:
  struct Pending {
    uint64_t object;
    int depth;
  };

  unsigned byte(size_t at) const { return static_cast<unsigned char>(b_[at]); }
  uint64_t be(size_t at, unsigned n) const {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 8) | byte(at + i);
    return v;
  }

  // Where an object starts; false when the offset table points outside the objects.
  bool offsetOf(uint64_t object, size_t& at) const {
    uint64_t off = be(table_ + object * offsetSize_, offsetSize_);
    if (off < 8 || off >= table_) return false;
    at = static_cast<size_t>(off);
    return true;
  }

  // The length that follows a marker whose low nibble is 0xF: an integer object.
  bool longLength(size_t& at, uint64_t& length) const {
    if (at >= table_) return false;
    unsigned marker = byte(at);
    if ((marker & 0xF0) != 0x10) return false;
    unsigned width = 1u << (marker & 0x0F);
    if (width > 8 || at + 1 + width > table_) return false;
    length = be(at + 1, width);
    at += 1 + width;
    return true;
  }

  // The marker and the element count of the object at `at`; `at` moves past them.
  bool header(size_t& at, unsigned& type, uint64_t& length) const {
    unsigned marker = byte(at);
    type = marker >> 4;
    length = marker & 0x0F;
    ++at;
    if (length == 0x0F && (type == 0x4 || type == 0x5 || type == 0x6 || type == 0xA ||
                           type == 0xC || type == 0xD))
      return longLength(at, length);
    return true;
  }

  // A dictionary key: a string without a zero character (libplist aborts on one).
  bool plainKey(uint64_t object) const {
    size_t at;
    unsigned type;
    uint64_t length;
    if (!offsetOf(object, at) || !header(at, type, length)) return false;
    if (type == 0x5) {
      if (length > table_ - at) return false;
      return std::memchr(b_.data() + at, 0, static_cast<size_t>(length)) == nullptr;
    }
    if (type == 0x6) {
      if (length > (table_ - at) / 2) return false;
      for (uint64_t i = 0; i < length; ++i)
        if (be(at + 2 * i, 2) == 0) return false;
      return true;
    }
    return false;
  }

  bool walk(uint64_t top) {
    std::vector<Pending> todo{{top, 1}};
    while (!todo.empty()) {
      Pending p = todo.back();
      todo.pop_back();
      if (p.object >= count_) return false;
      size_t at;
      if (!offsetOf(p.object, at)) return false;
      unsigned type;
      uint64_t length;
      if (!header(at, type, length)) return false;
      // Arrays, sets and dictionaries hold references; everything else is a leaf, and
      // sharing a leaf costs no more than the reference.
      if (type != 0xA && type != 0xC && type != 0xD) continue;
      // A container met twice is shared (or part of a cycle): refused.
      if (entered_[p.object] || p.depth > plistMaxDepth) return false;
      entered_[p.object] = true;
      uint64_t refs = type == 0xD ? length * 2 : length;
      if (length > end_ || refs > (table_ - at) / refSize_) return false;
      for (uint64_t i = 0; i < refs; ++i) {
        uint64_t ref = be(at + i * refSize_, refSize_);
        if (ref >= count_) return false;
        if (type == 0xD && i < length && !plainKey(ref)) return false;
        todo.push_back({ref, p.depth + 1});
      }
    }
    return true;
  }

  std::string_view b_;
  unsigned offsetSize_ = 0, refSize_ = 0;
  uint64_t count_ = 0;
  size_t table_ = 0, end_ = 0;
  std::vector<bool> entered_;
};

// ---- XML ------------------------------------------------------------------------------

// Skips past `close` from `at`; false when it never comes.
bool skipPast(std::string_view x, size_t& at, std::string_view close) {
  size_t found = x.find(close, at);
  if (found == std::string_view::npos) return false;
  at = found + close.size();
  return true;
}

// A character reference that names the zero character ("&#0;", "&#x00;"...).
bool zeroReference(std::string_view x, size_t at) {
  size_t i = at + 2;  // past "&#"
  bool hex = i < x.size() && (x[i] == 'x' || x[i] == 'X');
  if (hex) ++i;
  size_t digits = i;
  while (i < x.size() && x[i] == '0') ++i;
  return i > digits && i < x.size() && x[i] == ';';
}

bool xmlOk(std::string_view x) {
  int depth = 0;
  for (size_t at = 0; at < x.size();) {
    char c = x[at];
    if (c == '\0') return false;
    if (c == '&' && x.compare(at, 2, "&#") == 0 && zeroReference(x, at)) return false;
    if (c != '<') {
      ++at;
      continue;
    }
    if (x.compare(at, 4, "<!--") == 0) {
      if (!skipPast(x, at, "-->")) return false;
    } else if (x.compare(at, 9, "<![CDATA[") == 0) {
      size_t from = at;
      if (!skipPast(x, at, "]]>")) return false;
      if (x.substr(from, at - from).find('\0') != std::string_view::npos) return false;
    } else if (x.compare(at, 2, "<?") == 0) {
      if (!skipPast(x, at, "?>")) return false;
    } else if (x.compare(at, 2, "<!") == 0 || x.compare(at, 2, "</") == 0) {
      if (x.compare(at, 2, "</") == 0) --depth;
      if (!skipPast(x, at, ">")) return false;
    } else {
      if (!skipPast(x, at, ">")) return false;
      // "<true/>", "<array/>": nothing opens.
      if (x[at - 2] != '/' && ++depth > plistMaxDepth) return false;
    }
  }
  return true;
}

}  // namespace

bool plistShapeOk(std::string_view bytes) {
  if (bytes.compare(0, 6, "bplist") == 0) return Binary(bytes).ok();
  return xmlOk(bytes);
}

}  // namespace hv::platform
