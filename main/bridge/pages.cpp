/*
 * Turns the URL of a page request into the bytes of one file below the root folder. Pages::answer
 * takes the URL apart with splitUrl, decodes its path, resolves it against the root, and only then
 * looks at the file type and the disk. A URL that cannot be split or has another host gets no
 * answer at all, while a failure after that point is a 404. Nothing is kept between requests but
 * the root and the type table, so a changed file shows at the next load.
 */
#include "main/bridge/pages.h"

#include <cctype>

#include "main/constants.h"
#include "platform/files/files.h"

namespace hv {
namespace {

// Gives -1 for a character that is no hex digit; 0 is a real digit, so callers must test for >= 0.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The extension of the last component, lower-cased: what follows its last dot. A name
// that only begins with a dot (".png") has none.
std::string extensionOf(const std::string& path) {
  std::string name = lastComponent(path);
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  // A name ending in a dot gives an empty extension, which the type table lacks, so answer() turns
  // it into a 404.
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

Pages::Answer notFound(const std::string& url) {
  Pages::Answer a;
  a.status = 404;
  a.url = url;
  a.headers = {{"Content-Type", "text/plain"}};
  return a;
}

}  // namespace

Pages::Pages(std::string root) : root_(std::move(root)) {}

const std::map<std::string, Pages::Type>& Pages::types() {
  // Keys must be lower-case, because extensionOf lowers what it looks up. A type not listed here
  // is a 404 even when the file exists.
  static const std::map<std::string, Type> table = {
      {"html", {"text/html", true}},   {"js", {"text/javascript", true}},
      {"css", {"text/css", true}},     {"svg", {"image/svg+xml", true}},
      {"webp", {"image/webp", false}}, {"woff2", {"font/woff2", false}},
      {"png", {"image/png", false}},
  };
  return table;
}

std::optional<Pages::Answer> Pages::answer(const std::optional<std::string>& url) const {
  if (!url) return std::nullopt;
  std::optional<UrlParts> parts = splitUrl(*url);
  if (!parts || !parts->host || *parts->host != "app") return std::nullopt;

  // The path is decoded before anything is judged, so escaped slashes and dots climb
  // exactly as plain ones would and are caught by the containment test below.
  std::string rest = percentDecode(parts->path);
  // A decoded %00 would end the path early in C file calls, so the file opened could differ from
  // the name checked.
  if (rest.find('\0') != std::string::npos) return notFound(*url);
  if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);

  std::string base = standardize(root_);
  std::string file = standardize(join(base, rest));
  // The closing slash matters: with base "/r/ui", the path "/r/ui-old/a.js" shares the base as a
  // prefix but not "/r/ui/". The root folder itself fails the test too.
  std::string inside = base.size() > 0 && base.back() == '/' ? base : base + "/";
  if (file.compare(0, inside.size(), inside) != 0) return notFound(*url);

  auto type = types().find(extensionOf(file));
  if (type == types().end()) return notFound(*url);

  std::optional<std::string> body = readRegularFile(file);
  if (!body) return notFound(*url);

  Answer a;
  a.status = 200;
  a.url = *url;
  a.headers = {
      {"Content-Type", type->second.mime + (type->second.text ? "; charset=utf-8" : "")},
      {"Content-Length", std::to_string(body->size())},
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
  };
  // Moved last, since the Content-Length above is taken from the body's size.
  a.body = std::move(*body);
  return a;
}

std::optional<UrlParts> splitUrl(const std::string& url) {
  UrlParts p;
  size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  p.scheme = url.substr(0, colon);
  size_t at = colon + 1;
  if (url.compare(at, 2, "//") == 0) {
    at += 2;
    size_t end = url.find_first_of("/?#", at);
    if (end == std::string::npos) end = url.size();
    std::string authority = url.substr(at, end - at);
    // user:password@host:port; only the host counts.
    size_t userEnd = authority.rfind('@');
    std::string host = userEnd == std::string::npos ? authority : authority.substr(userEnd + 1);
    // A bracketed IPv6 host has colons of its own, so it is cut at the bracket: "[::1]:80" gives
    // "[::1]".
    if (!host.empty() && host[0] == '[') {
      size_t close = host.find(']');
      host = close == std::string::npos ? host : host.substr(0, close + 1);
    } else if (size_t portAt = host.rfind(':'); portAt != std::string::npos) {
      host.erase(portAt);
    }
    if (!host.empty()) p.host = host;
    at = end;
  }
  size_t pathEnd = url.find_first_of("?#", at);
  p.path = url.substr(at, (pathEnd == std::string::npos ? url.size() : pathEnd) - at);
  return p;
}

std::string percentDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      // Output is never decoded again: "%252e" becomes "%2e", not a dot.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<std::string> readRegularFile(const std::string& path) {
  // The open never waits: a pipe put where a page should be must not hold the main thread.
  return platform::readRegular(path, SIZE_MAX);
}

}  // namespace hv
