// HttpRequest and HttpResponse: what a handler of HttpServer sees.
//
// A request is read-only for handlers.  Its URL is absolute.  For a target
// in origin form ("/a?b") it is scheme "http", the Host header (or the bound
// address for an HTTP/1.0 request without one), the path and the query; a
// target in absolute form ("http://h/a?b") is its own URL; an asterisk-form
// target ("OPTIONS *") has no path, and its URL is the server's
// ("http://host").  Either way the path and query are percent-encoded as
// received, never normalised ("%2F" stays).  A response starts as status
// 200, empty body, the server's default content type.  Both are used by one
// handler thread at a time.

#ifndef PLATFORM_HTTP_HTTP_REQUEST_H_
#define PLATFORM_HTTP_HTTP_REQUEST_H_

#include <boost/url/url.hpp>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/common/export.h"

namespace oxbow {
namespace relay {

class OXBOW_EXPORT HttpRequest {
 public:
  HttpRequest(std::string method, std::string path, boost::urls::url url,
              std::multimap<std::string, std::string> headers);

  const std::string& method() const { return method_; }
  // The path as sent in the request target, without the query and still
  // percent-encoded ("/a%0Ab" stays so): the text the handler patterns were
  // matched against; empty for asterisk and authority forms.  Bytes that may
  // not stand in a URL, a '%' that starts no escape among them, are escaped
  // as in url(), whose path this is.
  const std::string& path() const { return path_; }
  const boost::urls::url& url() const { return url_; }
  // The URL's text, as the not-found page prints it.
  std::string urlSpec() const;
  // The first value of a header (case-insensitive name), or "".
  std::string header(const std::string& name) const;

 private:
  std::string method_;
  std::string path_;
  boost::urls::url url_;
  std::multimap<std::string, std::string> headers_;
};

class OXBOW_EXPORT HttpResponse {
 public:
  static constexpr const char* kDefaultContentType =
      "text/plain; charset=utf-8";

  int statusCode() const { return statusCode_; }
  void setStatusCode(int code) { statusCode_ = code; }

  // The body as appendBody() and mutableBody() write it; sent unless a
  // shared body is set.
  const std::vector<char>& body() const { return body_; }
  std::vector<char>* mutableBody() { return &body_; }
  void appendBody(const std::string& text) {
    body_.insert(body_.end(), text.begin(), text.end());
  }
  // Sends `text` as the body, in place of body(), without copying it: the
  // server holds it until every answer that carries it is sent.
  void setSharedBody(std::shared_ptr<const std::string> text) {
    sharedBody_ = std::move(text);
  }
  const std::shared_ptr<const std::string>& sharedBody() const {
    return sharedBody_;
  }

  const std::string& contentType() const { return contentType_; }
  void setContentType(const std::string& type) { contentType_ = type; }
  // Sends the body as "text/html; charset=utf-8".
  void setTextHtml() { contentType_ = "text/html; charset=utf-8"; }

 private:
  int statusCode_ = 200;
  std::vector<char> body_;
  std::shared_ptr<const std::string> sharedBody_;
  std::string contentType_ = kDefaultContentType;
};

}  // namespace relay
}  // namespace oxbow

#endif  // PLATFORM_HTTP_HTTP_REQUEST_H_
