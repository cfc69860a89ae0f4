// The scheme handler against a real pages folder on disk.
#include "main/bridge/pages.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/testing.h"

namespace hv {
namespace {

using testing::TempDir;
using testing::writeFile;

// The length is given because the bytes contain zeros: built from the literal alone, the string
// would end at the first zero, after 8 of its 16 bytes.
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
// Text types, scripts and SVG included, are expected with a charset; images and fonts without one.
const std::string kHtml = "text/html; charset=utf-8";
const std::string kIndex = "<!doctype html><p>hello</p>";

// Each test gets a fresh fixture and so a folder of its own, which lets tests add pipes, links and
// closed files without disturbing the others.
class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The served folder sits one level below the temporary one, so there is room beside it for
    // files that a climbing path could reach.
    ui = tmp / "ui";
    writeFile(ui + "/index.html", kIndex);
    writeFile(ui + "/app.js", "console.log(1);");
    writeFile(ui + "/style.css", "body{}");
    writeFile(ui + "/icon.svg", "<svg/>");
    writeFile(ui + "/font.woff2", "wOF2");
    writeFile(ui + "/bg.webp", "RIFF");
    // Upper case in the extension only matters for the type lookup; the file name itself must be
    // asked for as written.
    writeFile(ui + "/Icon.PNG", kPng);
    // An empty file is still a found file: status 200 with a Content-Length of 0, not a 404.
    writeFile(ui + "/empty.css", "");
    // This file and the jpeg exist and can be read, so their 404 can come only from their type not
    // being served.
    writeFile(ui + "/data.json", "{}");
    writeFile(ui + "/photo.jpg", "\xff\xd8");
    writeFile(ui + "/my page.html", "spaced");
    writeFile(ui + "/sub/page.html", "<p>sub</p>");
    // A folder whose name has a served extension, so the type check alone would let it through.
    testing::makeDirs(ui + "/img.png");
    // Known file types outside the folder: only containment keeps them out.
    writeFile(tmp / "secret.html", "outside");
    // The path of this folder begins with the same characters as the served one. A containment
    // check that compares prefixes without the separator after "ui" would let it in.
    writeFile(tmp / "ui-evil/x.html", "sibling");
  }

  TempDir tmp;
  std::string ui;
};

// With fail there is no answer at all, as the URL is absent or not for this host. With missing the
// host is right but nothing can be served, which is a 404.
enum class Want { fail, ok, missing };

struct Case {
  const char* what;
  std::optional<std::string> url;
  Want want;
  std::string type;  // Content-Type of a 200
  std::string body;  // body of a 200
};

TEST_F(PagesTest, AnswersEachRequestByTheRules) {
  const std::vector<Case> cases = {
      {"start page with query", "halvik-setup://app/index.html?mode=install", Want::ok, kHtml,
       kIndex},
      {"fragment ignored", "halvik-setup://app/index.html#top", Want::ok, kHtml, kIndex},
      {"script", "halvik-setup://app/app.js", Want::ok, "text/javascript; charset=utf-8",
       "console.log(1);"},
      {"style", "halvik-setup://app/style.css", Want::ok, "text/css; charset=utf-8", "body{}"},
      {"svg is text", "halvik-setup://app/icon.svg", Want::ok, "image/svg+xml; charset=utf-8",
       "<svg/>"},
      {"font", "halvik-setup://app/font.woff2", Want::ok, "font/woff2", "wOF2"},
      {"webp", "halvik-setup://app/bg.webp", Want::ok, "image/webp", "RIFF"},
      {"upper-case extension", "halvik-setup://app/Icon.PNG", Want::ok, "image/png", kPng},
      {"empty file", "halvik-setup://app/empty.css", Want::ok, "text/css; charset=utf-8", ""},
      {"escaped space", "halvik-setup://app/my%20page.html", Want::ok, kHtml, "spaced"},
      {"sub folder", "halvik-setup://app/sub/page.html", Want::ok, kHtml, "<p>sub</p>"},
      {"climb that stays inside", "halvik-setup://app/sub%2F..%2Findex.html", Want::ok, kHtml,
       kIndex},
      {"double slash stays inside", "halvik-setup://app//index.html", Want::ok, kHtml, kIndex},
      {"port ignored", "halvik-setup://app:8080/index.html", Want::ok, kHtml, kIndex},

      {"bare origin", "halvik-setup://app", Want::missing, "", ""},
      {"origin with slash", "halvik-setup://app/", Want::missing, "", ""},
      {"folder with slash", "halvik-setup://app/sub/", Want::missing, "", ""},
      {"folder", "halvik-setup://app/sub", Want::missing, "", ""},
      {"folder named like a file", "halvik-setup://app/img.png", Want::missing, "", ""},
      {"missing file", "halvik-setup://app/missing.html", Want::missing, "", ""},
      {"json not served", "halvik-setup://app/data.json", Want::missing, "", ""},
      {"jpeg not served", "halvik-setup://app/photo.jpg", Want::missing, "", ""},
      {"escaped slashes out", "halvik-setup://app/..%2F..%2Fetc%2Fpasswd", Want::missing, "", ""},
      {"escaped climb to a known type", "halvik-setup://app/..%2Fsecret.html", Want::missing, "",
       ""},
      {"escaped dots", "halvik-setup://app/%2e%2e/secret.html", Want::missing, "", ""},
      {"escaped upper dots", "halvik-setup://app/%2E%2E%2Fsecret.html", Want::missing, "", ""},
      {"sibling with the same prefix", "halvik-setup://app/..%2Fui-evil%2Fx.html", Want::missing,
       "", ""},
      {"plain climb", "halvik-setup://app/../secret.html", Want::missing, "", ""},
      {"escaped nul", "halvik-setup://app/index.html%00.png", Want::missing, "", ""},

      {"no URL", std::nullopt, Want::fail, "", ""},
      {"upper-case host", "halvik-setup://APP/index.html", Want::fail, "", ""},
      {"other host", "halvik-setup://other/index.html", Want::fail, "", ""},
      {"host with a prefix", "halvik-setup://app.evil/index.html", Want::fail, "", ""},
      {"no host", "halvik-setup:/index.html", Want::fail, "", ""},
      {"empty host", "halvik-setup:///index.html", Want::fail, "", ""},
      {"not a URL", "index.html", Want::fail, "", ""},
  };

  // One object answers every row, so a refused request must leave nothing behind that changes the
  // next answer.
  Pages pages(ui);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Pages::Answer> a = pages.answer(c.url);
    if (c.want == Want::fail) {
      EXPECT_FALSE(a.has_value());
      continue;
    }
    // Leaves the whole test, not just this row, because the checks below read through the
    // optional.
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->protocol, "HTTP/1.1");
    // The URL comes back as it was asked for, with the query, fragment and port that play no part
    // in finding the file.
    EXPECT_EQ(a->url, *c.url);
    if (c.want == Want::missing) {
      EXPECT_EQ(a->status, 404);
      EXPECT_EQ(a->headers,
                (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/plain"}}));
      EXPECT_EQ(a->body, "");
      continue;
    }
    EXPECT_EQ(a->status, 200);
    // The whole list is compared, so an extra header or another order fails too. The length counts
    // bytes: 16 for the PNG.
    EXPECT_EQ(a->headers, (std::vector<std::pair<std::string, std::string>>{
                              {"Content-Type", c.type},
                              {"Content-Length", std::to_string(c.body.size())},
                              {"Cache-Control", "no-store"},
                              {"X-Content-Type-Options", "nosniff"}}));
    EXPECT_EQ(a->body, c.body);
  }
}

// A root compared as given, "ui/./" say, would not match a tidied file path. Each spelling has to
// serve a page and still keep the outside file out.
TEST_F(PagesTest, RootGivenWithTrailingSeparatorOrDotsWorksTheSame) {
  for (const std::string& root : {ui + "/", ui + "/./", tmp / "ui/../ui"}) {
    SCOPED_TRACE(root);
    Pages pages(root);
    auto ok = pages.answer("halvik-setup://app/index.html");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    auto out = pages.answer("halvik-setup://app/..%2Fsecret.html");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 404);
  }
}

TEST_F(PagesTest, PipeNamedLikeAPageIsNotWaitedOn) {
  // Opening a pipe for reading normally blocks until someone opens it for writing. Nobody does
  // here, so a plain open would hang the test.
  ASSERT_EQ(::mkfifo((ui + "/pipe.html").c_str(), 0644), 0);
  auto a = Pages(ui).answer("halvik-setup://app/pipe.html");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 404);
}

TEST_F(PagesTest, LinkInsideTheFolderIsFollowed) {
  // The same file is refused when reached by "..%2F" but served through a link, since containment
  // goes by the requested path, not by where a link leads. Resolving links before that check would
  // break this.
  ASSERT_EQ(::symlink((tmp / "secret.html").c_str(), (ui + "/linked.html").c_str()), 0);
  auto a = Pages(ui).answer("halvik-setup://app/linked.html");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "outside");
}

TEST_F(PagesTest, UnreadableFileIsMissing) {
  writeFile(ui + "/closed.html", "private");
  ASSERT_EQ(::chmod((ui + "/closed.html").c_str(), 0600), 0);
  ::chmod(ui.c_str(), 0755);
  // A local copy, so that the lambda captures the path by value and needs nothing from the
  // fixture.
  std::string root = ui;
  std::optional<int> status = testing::asNobody([root] {
    Pages pages(root);
    auto closed = pages.answer("halvik-setup://app/closed.html");
    auto open = pages.answer("halvik-setup://app/index.html");
    // The index page must still open for the same user. Otherwise the 404 could come from a folder
    // that user can't enter rather than from the closed file's mode.
    return closed && closed->status == 404 && closed->body.empty() && open && open->status == 200;
  });
  if (!status) GTEST_SKIP() << "needs root to run the read as the unprivileged user";
  // Zero stands for the lambda having returned true.
  EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace hv
