/*
 * Builds property lists as raw bytes. Most builders describe a graph of objects that name each
 * other by index, and binaryPlist writes them in that order, noting where each begins, then adds
 * the offset table and the trailer through which a reader finds object 0. The graph is not
 * checked, so a cycle or an index past the end is written as given.
 */
#include "support/hostile_plists.h"

namespace hv::testing {
namespace {

// The fewest whole bytes that hold `max`: 255 gives 1, 256 gives 2. The loop stops at 8 before it
// could shift by 64 bits, which is undefined.
unsigned widthFor(uint64_t max) {
  unsigned w = 1;
  while (w < 8 && (max >> (8 * w)) != 0) ++w;
  return w;
}

void putBe(std::string& out, uint64_t v, unsigned width) {
  for (unsigned i = width; i-- > 0;) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void putHeader(std::string& out, unsigned type, uint64_t count) {
  // A count up to 14 sits in the marker's low half; 15 there announces an integer object holding
  // the count. An array of 14 starts with 0xAE, one of 20 with 0xAF 0x10 0x14.
  if (count < 15) {
    out += static_cast<char>((type << 4) | count);
    return;
  }
  out += static_cast<char>((type << 4) | 0x0F);
  unsigned log = count <= 0xFF ? 0 : count <= 0xFFFF ? 1 : count <= 0xFFFFFFFFu ? 2 : 3;
  out += static_cast<char>(0x10 | log);
  putBe(out, count, 1u << log);
}

}  // namespace

std::string binaryPlist(const std::vector<BinaryObject>& objects) {
  const unsigned refSize = widthFor(objects.empty() ? 0 : objects.size() - 1);
  std::string out = "bplist00";
  std::vector<uint64_t> offsets;
  for (const BinaryObject& o : objects) {
    offsets.push_back(out.size());
    switch (o.kind) {
      case BinaryObject::array:
        putHeader(out, 0xA, o.refs.size());
        break;
      case BinaryObject::dict:
        putHeader(out, 0xD, o.refs.size() / 2);
        break;
      case BinaryObject::ascii:
        putHeader(out, 0x5, o.text.size());
        out += o.text;
        break;
      case BinaryObject::utf16:
        putHeader(out, 0x6, o.wide.size());
        for (char16_t c : o.wide) putBe(out, c, 2);
        break;
      case BinaryObject::integer:
        out += static_cast<char>(0x13);
        putBe(out, static_cast<uint64_t>(o.value), 8);
        break;
    }
    for (uint64_t r : o.refs) putBe(out, r, refSize);
  }
  const uint64_t table = out.size();
  // The table begins after every object, so a width that holds its offset holds all of theirs.
  const unsigned offsetSize = widthFor(table);
  for (uint64_t off : offsets) putBe(out, off, offsetSize);
  out.append(6, '\0');
  out += static_cast<char>(offsetSize);
  out += static_cast<char>(refSize);
  putBe(out, objects.size(), 8);
  putBe(out, 0, 8);
  putBe(out, table, 8);
  return out;
}

std::string deepXmlPlist(int depth) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
  out.reserve(out.size() + static_cast<size_t>(depth) * 15 + 16);
  for (int i = 0; i < depth; ++i) out += "<array>";
  for (int i = 0; i < depth; ++i) out += "</array>";
  return out + "\n</plist>\n";
}

std::string deepBinaryPlist(int depth) {
  std::vector<BinaryObject> objects(static_cast<size_t>(depth) + 1);
  for (int i = 0; i < depth; ++i) {
    objects[i].kind = BinaryObject::array;
    // The last object keeps its default, the integer 0, and ends the chain; a depth of 0 leaves it
    // alone as the top.
    objects[i].refs = {static_cast<uint64_t>(i) + 1};
  }
  return binaryPlist(objects);
}

std::string sharedBinaryPlist(int levels) {
  std::vector<BinaryObject> objects(static_cast<size_t>(levels) + 1);
  for (int i = 0; i < levels; ++i) {
    objects[i].kind = BinaryObject::array;
    objects[i].refs = {static_cast<uint64_t>(i) + 1, static_cast<uint64_t>(i) + 1};
  }
  return binaryPlist(objects);
}

std::string zeroKeyBinaryPlist() {
  BinaryObject top{BinaryObject::dict, {1, 2}, {}, {}, 0};
  // The explicit length keeps the zero; without it the string would end after "a".
  BinaryObject key{BinaryObject::utf16, {}, {}, std::u16string(u"a\0b", 3), 0};
  BinaryObject value{BinaryObject::integer, {}, {}, {}, 1};
  return binaryPlist({top, key, value});
}

std::string infoBinaryPlist(const std::string& bundleId) {
  BinaryObject top{BinaryObject::dict, {1, 2}, {}, {}, 0};
  BinaryObject key{BinaryObject::ascii, {}, "CFBundleIdentifier", {}, 0};
  BinaryObject value{BinaryObject::ascii, {}, bundleId, {}, 0};
  return binaryPlist({top, key, value});
}

}  // namespace hv::testing
