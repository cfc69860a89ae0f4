// Pages: the tiny web server behind the private scheme. It knows one folder (the "ui"
// folder of the bundle's resources) and answers each request of the scheme from it,
// with a fixed set of file types, strict headers and no caching.
//
// How the engine glue uses it: create one Pages with the ui folder when the web view is
// built and keep it as long as the view's context. For every request of the scheme, on
// the main thread, call answer() with the request's URL (nullopt when the request has
// none) and finish the request inside the same callback:
//   - no answer: fail the request with a bad-URL error;
//   - an Answer: build a response with `status`, `protocol`, `headers` (in this order)
//     and `body` as the whole data, then finish it. A 404 is a normal answer, not a
//     failure.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hv {

class Pages {
 public:
  // One file type the pages may use.
  struct Type {
    std::string mime;
    bool text = false;  // served with "; charset=utf-8"
  };

  // One answer to a request.
  struct Answer {
    int status = 404;
    std::string protocol = "HTTP/1.1";
    std::string url;  // the requested URL, echoed
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // the bytes, sent in one piece
  };

  explicit Pages(std::string root);
  Pages() = delete;

  const std::string& root() const { return root_; }

  // Lower-case extension to type; built once, shared by every Pages.
  static const std::map<std::string, Type>& types();

  // Answers one request: nothing when the URL is missing or its host is not exactly
  // "app" (the request fails), else a 200 or a 404.
  std::optional<Answer> answer(const std::optional<std::string>& url) const;

 private:
  std::string root_;
};

// The parts of a URL the scheme handler needs. Only the generic form
// scheme://authority/path?query#fragment is understood.
struct UrlParts {
  std::string scheme;
  std::optional<std::string> host;  // absent when there is no authority
  std::string path;                 // still percent-encoded
};
std::optional<UrlParts> splitUrl(const std::string& url);

// Decodes %XX escapes; an escape that is not two hex digits is kept as it is.
std::string percentDecode(const std::string& text);

// The whole content of a regular file (links followed), or nothing: missing, a folder,
// a device or pipe, unreadable.
std::optional<std::string> readRegularFile(const std::string& path);

}  // namespace hv
