/*
 * Reads JSON strictly first and does further work only when that fails. The second attempt
 * rewrites each lone surrogate escape as a marker plus its hex digits, parses that text, then
 * walks the value and turns each marker back into the surrogate's three bytes. This rests on the
 * marker being absent from the original text, so it is chosen before the rewriting.
 */
#include "platform/desktop/page_json.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include "platform/data/text.h"

namespace hv::platform {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at `at` (at the backslash), or -1.
int escapedUnit(const std::string& text, size_t at) {
  // The length test comes first, so callers may pass a position at or past the end and get -1.
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = at + 2; k < at + 6; ++k) {
    int d = hexDigit(text[k]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

// Writes three bytes whatever the value, which is right only for U+0800 to U+FFFF; markers and
// surrogates both lie there. 0xD83D gives ED A0 BD.
std::string utf8Of(uint32_t cp) {
  std::string out;
  out += static_cast<char>(0xE0 | (cp >> 12));
  out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (cp & 0x3F));
  return out;
}

// A noncharacter that appears nowhere in the text, raw or escaped: it stands in for
// each lone surrogate while the strict reader reads the text.
std::optional<uint32_t> freeMarker(const std::string& text) {
  for (uint32_t cp = 0xFDD0; cp <= 0xFDEF; ++cp) {
    if (text.find(utf8Of(cp)) != std::string::npos) continue;
    bool escaped = false;
    for (size_t at = text.find("\\u"); at != std::string::npos && !escaped;
         at = text.find("\\u", at + 1))
      escaped = escapedUnit(text, at) == static_cast<int>(cp);
    if (!escaped) return cp;
  }
  return std::nullopt;
}

// The text with each lone surrogate escape written as the marker's escape and then the
// surrogate's four hex digits, which the strict reader takes as plain characters.
std::string markLoneSurrogates(const std::string& text, uint32_t marker, bool* found) {
  static const char hex[] = "0123456789ABCDEF";
  std::string markerEscape = "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) markerEscape += hex[(marker >> shift) & 0xF];
  std::string out;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString) {
      inString = c == '"';
      out += c;
      continue;
    }
    if (c == '"') {
      inString = false;
      out += c;
      continue;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    const int unit = escapedUnit(text, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      // Any other escape, copied whole so that an escaped backslash is never read again.
      out.append(text, i, unit < 0 ? 2 : 6);
      i += unit < 0 ? 1 : 5;
      continue;
    }
    // A high surrogate counts as paired only if a low one follows directly. Otherwise it alone is
    // marked, and the next escape is judged on its own turn.
    const int next = escapedUnit(text, i + 6);
    if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      out.append(text, i, 12);  // a proper pair
      i += 11;
      continue;
    }
    *found = true;
    out += markerEscape;
    out.append(text, i + 2, 4);
    i += 5;
  }
  return out;
}

// `marker` is the UTF-8 form here, since parsing has already resolved its escape. Four valid hex
// digits follow each one, because only markLoneSurrogates put markers in.
std::string unmark(const std::string& text, const std::string& marker) {
  std::string out;
  size_t at = 0;
  for (size_t m; (m = text.find(marker, at)) != std::string::npos;) {
    out.append(text, at, m - at);
    size_t digits = m + marker.size();
    int unit = 0;
    for (size_t k = digits; k < digits + 4 && k < text.size(); ++k)
      unit = unit * 16 + hexDigit(text[k]);
    out += utf8Of(static_cast<uint32_t>(unit));
    at = digits + 4;
  }
  out.append(text, std::min(at, text.size()), std::string::npos);
  return out;
}

nlohmann::json unmarked(const nlohmann::json& value, const std::string& marker) {
  if (value.is_string()) return unmark(value.get<std::string>(), marker);
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : value) out.push_back(unmarked(item, marker));
    return out;
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    // Keys are restored as well as values, since a lone surrogate may stand in either.
    for (auto it = value.begin(); it != value.end(); ++it)
      out[unmark(it.key(), marker)] = unmarked(it.value(), marker);
    return out;
  }
  return value;
}

}  // namespace

nlohmann::json pageJson(const std::string& text) {
  // With exceptions turned off, a failed parse gives a discarded value.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_discarded()) return value;
  std::optional<uint32_t> marker = freeMarker(text);
  if (!marker) return value;
  bool found = false;
  std::string marked = markLoneSurrogates(text, *marker, &found);
  // Without a lone surrogate the text failed for another reason, so a second parse would fail too.
  if (!found) return value;
  value = nlohmann::json::parse(marked, nullptr, false);
  if (value.is_discarded()) return value;
  return unmarked(value, utf8Of(*marker));
}

// Recurses through arrays and objects and stops at the first bad text; numbers, booleans, null and
// empty containers pass.
bool allUtf8(const nlohmann::json& value) {
  if (value.is_string()) return isUtf8(value.get_ref<const std::string&>());
  if (value.is_array()) {
    for (const auto& item : value)
      if (!allUtf8(item)) return false;
    return true;
  }
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it)
      if (!isUtf8(it.key()) || !allUtf8(it.value())) return false;
  }
  return true;
}

}  // namespace hv::platform
