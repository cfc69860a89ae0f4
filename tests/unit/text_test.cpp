// Canonical text equality and the percent-encoding of URL paths.
#include "platform/data/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace hv::platform {
namespace {

// Pins down four text functions by tables of input and expected output: canonical equality,
// percent-encoding, percent-decoding and a printable form. Each test walks its own table, and a
// failing row names itself by its label or its input. Encoding is checked together with decoding
// as a round trip; the decoding table then adds spellings that the encoding rows don't show, among
// them input that must be refused.
struct EqualCase {
  const char* what;
  std::string a, b;
  bool equal;
};

TEST(CanonicallyEqual, Table) {
  // "é" precomposed (U+00E9) and decomposed (e + U+0301); "Å" as U+00C5, as A + U+030A and
  // as the Angstrom sign U+212B, which is canonically the same letter.
  const std::string nfcE = "\xC3\xA9", nfdE = "e\xCC\x81";
  const std::string nfcA = "\xC3\x85", nfdA = "A\xCC\x8A", angstrom = "\xE2\x84\xAB";
  // C++ forces two spellings here. A hex escape swallows each hex digit after it, so the literal
  // is split between \xFF and the letter b. A string with a zero byte needs its length given, as
  // construction from a plain pointer stops at the first zero.
  const EqualCase cases[] = {
      {"same text", "ai.halvik.desktop", "ai.halvik.desktop", true},
      {"both empty", "", "", true},
      {"different text", "ai.halvik.desktop", "ai.halvik.desktops", false},
      {"case matters", "ai.halvik.desktop", "ai.Halvik.desktop", false},
      {"precomposed vs decomposed", "Caf" + nfcE, "Caf" + nfdE, true},
      {"decomposed vs precomposed", "/A/" + nfdE + ".app", "/A/" + nfcE + ".app", true},
      {"three spellings of one letter", nfcA + angstrom, nfdA + nfcA, true},
      {"combining marks in either order", "a\xCC\x81\xCC\xA3", "a\xCC\xA3\xCC\x81", true},
      {"accent vs none", "Caf" + nfcE, "Cafe", false},
      {"compatibility is not canonical", "\xEF\xAC\x81", "fi", false},  // the ligature "ﬁ"
      {"invalid bytes equal",
       "a\xFF"
       "b",
       "a\xFF"
       "b",
       true},
      {"invalid bytes differ", "a\xFF", "a\xFE", false},
      {"invalid vs its valid look-alike", "\xC3", "\xC3\xA9", false},
      {"zero byte inside compares bytes", std::string("a\0b", 3), std::string("a\0b", 3), true},
      {"zero byte vs none", std::string("ab\0", 3), "ab", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicallyEqual(c.a, c.b), c.equal) << c.what;
    // Equality must be symmetric; normalising just one argument could pass a pair one way round
    // and fail it the other.
    EXPECT_EQ(canonicallyEqual(c.b, c.a), c.equal) << c.what << " (swapped)";
  }
}

struct EncodeCase {
  std::string path, encoded;
};

TEST(PercentEncodePath, Table) {
  const EncodeCase cases[] = {
      {"/Applications/Halvik.app", "/Applications/Halvik.app"},
      {"/Applications/Halvik Desktop.app", "/Applications/Halvik%20Desktop.app"},
      {"/Users/j/Applications/Caf\xC3\xA9.app", "/Users/j/Applications/Caf%C3%A9.app"},
      {"/a%b?c#d", "/a%25b%3Fc%23d"},
      {"/x\"<>\\^`{|}[]", "/x%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D"},
      {"/keep-._~!$&'()*+,;=:@/", "/keep-._~!$&'()*+,;=:@/"},
      {"/tab\there\nnl\x7F", "/tab%09here%0Anl%7F"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percentEncodePath(c.path), c.encoded) << c.path;
    // The percent sign is itself encoded, which makes the way back exact: "/a%b" becomes "/a%25b"
    // and decodes to "/a%b" again.
    EXPECT_EQ(percentDecode(c.encoded), c.path) << c.encoded;
  }
}

struct DecodeCase {
  std::string text;
  // No value means refused, which is not the same as an empty result: "" decodes to "" in the
  // table above.
  std::optional<std::string> decoded;
};

TEST(PercentDecode, Table) {
  // In the last row %25, %32 and %30 give the characters %, 2 and 0; a second pass would turn that
  // "%20" into a space.
  const DecodeCase cases[] = {
      {"/a%2Fb", "/a/b"},    {"%c3%a9", "\xC3\xA9"},  // lower-case digits
      {"plain", "plain"},    {"a+b", "a+b"},          // a path keeps "+"
      {"%", std::nullopt},   {"%4", std::nullopt},   {"abc%", std::nullopt},
      {"%zz", std::nullopt}, {"%4g", std::nullopt},  {"/a%00b", std::nullopt},
      {std::string("/a\0b", 4), std::nullopt},  // a zero byte as it stands, too
      {"%25%32%30", "%20"},  // decoded once, not twice
  };
  for (const auto& c : cases) EXPECT_EQ(percentDecode(c.text), c.decoded) << c.text;
}

TEST(Printable, Table) {
  struct Case {
    const char* what;
    std::string text, shown;
  };
  // A C1 control is shown by its code point, so C2 9B becomes \x9b, while bytes that form no valid
  // character are shown one by one, so E2 80 becomes \xe2\x80.
  const Case cases[] = {
      {"plain text stays", "Halvik 1.4.0", "Halvik 1.4.0"},
      {"empty", "", ""},
      {"letters beyond ASCII stay", "Caf\xC3\xA9 \xE2\x80\xBA \xF0\x9F\x99\x82",
       "Caf\xC3\xA9 \xE2\x80\xBA \xF0\x9F\x99\x82"},
      {"a terminal escape", "1.4\x1B[2J\x1B]0;owned\x07", "1.4\\x1b[2J\\x1b]0;owned\\x07"},
      {"a forged line", "1.4\nInstalled: 9.9", "1.4\\x0aInstalled: 9.9"},
      {"carriage return and tab", "a\rb\tc", "a\\x0db\\x09c"},
      {"DEL", "a\x7F", "a\\x7f"},
      {"a C1 control (CSI as U+009B)", "a\xC2\x9B" "2J", "a\\x9b2J"},
      {"the last C1 and the first letter after", "\xC2\x9F\xC2\xA0", "\\x9f\xC2\xA0"},
      {"a backslash is doubled, so an escape can't be forged", "a\\x1b", "a\\\\x1b"},
      {"a stray continuation byte", "a\x80z", "a\\x80z"},
      {"a cut sequence at the end", "a\xE2\x80", "a\\xe2\\x80"},
      {"an overlong slash", "\xC0\xAF", "\\xc0\\xaf"},
      {"a surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
      {"a zero byte", std::string("a\0b", 3), "a\\x00b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printable(c.text), c.shown) << c.what;
    // This must hold for broken input too: the stray byte 80 comes out as four ASCII characters.
    EXPECT_TRUE(isUtf8(printable(c.text))) << c.what;
  }
}

}  // namespace
}  // namespace hv::platform
