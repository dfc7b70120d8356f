// HttpRequest: an immutable view of one request for handlers.

#include "platform/http/http_request.h"

#include <strings.h>

#include <utility>

namespace oxbow {
namespace relay {

HttpRequest::HttpRequest(std::string method, std::string path,
                         boost::urls::url url,
                         std::multimap<std::string, std::string> headers)
    : method_(std::move(method)),
      path_(std::move(path)),
      url_(std::move(url)),
      headers_(std::move(headers)) {}

std::string HttpRequest::urlSpec() const { return std::string(url_.buffer()); }

std::string HttpRequest::header(const std::string& name) const {
  // Names are kept as received; compare them without regard to case.
  for (const auto& entry : headers_) {
    if (strcasecmp(entry.first.c_str(), name.c_str()) == 0) {
      return entry.second;
    }
  }
  return std::string();
}

}  // namespace relay
}  // namespace oxbow
