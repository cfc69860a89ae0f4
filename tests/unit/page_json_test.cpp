// Reading what a page posts: the engine's JSON text, lone surrogates included.
#include "platform/desktop/page_json.h"

#include <gtest/gtest.h>

#include <string>

namespace hv::platform {
namespace {

using nlohmann::json;

TEST(PageJson, ALoneSurrogateIsKeptAsTextThatIsNotUtf8) {
  struct Case {
    std::string text;
    json value;
    bool wellFormed;
  } cases[] = {
      {R"({"id":3,"op":"freeSpace","args":["/tmp/\udcff"]})",
       json{{"id", 3}, {"op", "freeSpace"}, {"args", json::array({"/tmp/\xed\xb3\xbf"})}}, false},
      {R"(["\uD800x", "\uDBFF"])", json::array({"\xed\xa0\x80x", "\xed\xaf\xbf"}), false},
      {R"({"\udc00key":1})", json{{"\xed\xb0\x80key", 1}}, false},
      // A proper pair, and an escaped backslash before "u": both as they are.
      {R"(["\ud83d\ude00", "\\udcff"])", json::array({"\U0001F600", "\\udcff"}), true},
      // The stand-in the reader uses appears in the text already, raw and escaped.
      {"[\"\xef\xb7\x90 \\ufdd1 \\udcff\"]",
       json::array({"\xef\xb7\x90 \xef\xb7\x91 \xed\xb3\xbf"}), false},
      {R"({"a":"plain"})", json{{"a", "plain"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    json value = pageJson(c.text);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(allUtf8(value), c.wellFormed);
  }
  for (const std::string& bad :
       {std::string("{"), std::string("[\"\\udcff\""), std::string("\"\\uzzzz\"")})
    EXPECT_TRUE(pageJson(bad).is_discarded()) << bad;
}

}  // namespace
}  // namespace hv::platform
