// Text checks and comparisons, and the percent-encoding of URL paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hv::platform {

// Text that is well-formed UTF-8: no stray or missing continuation bytes, no overlong
// forms, no surrogates, nothing past U+10FFFF.
bool isUtf8(const std::string& text);

// Whether two texts are equal up to Unicode canonical equivalence: a precomposed letter
// ("é") and its decomposed spelling ("e" and a combining accent) count as the same.
// Case matters. A text that is not valid UTF-8 compares byte for byte.
bool canonicallyEqual(const std::string& a, const std::string& b);

// The text as a URL path: every byte a path may not carry as it is (a space, "%", "?",
// "#", controls, every non-ASCII byte) becomes "%" and two upper-case hex digits; "/"
// and the other characters a path segment may hold stay as they are.
std::string percentEncodePath(const std::string& path);

// Decodes every "%" and two hex digits to its byte. Absent when a "%" is not followed
// by two hex digits, or when the text holds a zero byte, escaped or as it is (no path
// holds one).
std::optional<std::string> percentDecode(const std::string& text);

// Outside text made safe to show on a terminal or write into a log line: every control
// character (C0, DEL and the C1 range U+0080 to U+009F, newline and tab included) becomes
// "\\xNN" with its code point, every byte that is not part of well-formed UTF-8 becomes
// "\\xNN" with the byte, and a backslash is doubled, so the result names the original
// unambiguously and no escape sequence or forged line can come through.
std::string printable(std::string_view text);

}  // namespace hv::platform
