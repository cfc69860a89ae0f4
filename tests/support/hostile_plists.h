// Property lists made to hurt a reader: deep nesting, shared references that multiply
// on reading, dictionary keys with a zero character. Built byte by byte, so that each
// holds exactly the shape a test means.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hv::testing {

// One object of a binary property list.
struct BinaryObject {
  enum Kind { array, dict, ascii, utf16, integer } kind = integer;
  std::vector<uint64_t> refs;  // array items; for a dict, the keys and then the values
  std::string text;            // ascii
  std::u16string wide;         // utf16
  int64_t value = 0;           // integer
};

// A "bplist00" file of these objects, the first being the top.
std::string binaryPlist(const std::vector<BinaryObject>& objects);

// <plist><array>... `depth` arrays deep ...</array></plist>, with an XML header.
std::string deepXmlPlist(int depth);
// `depth` arrays, each holding the next, as a binary list.
std::string deepBinaryPlist(int depth);
// `levels` arrays, each holding the next one twice: 2^levels nodes once copied out.
std::string sharedBinaryPlist(int levels);
// A dictionary whose one key is a UTF-16 string holding U+0000, as a binary list.
std::string zeroKeyBinaryPlist();
// A plain Info.plist dictionary naming `bundleId`, as a binary list built here.
std::string infoBinaryPlist(const std::string& bundleId);

}  // namespace hv::testing
