// RequestParser: Beast's HTTP/1.1 request parser, keeping a request
// compactly.
//
// Beast's own request_parser stores each header field in an allocation of
// its own, some 80 bytes besides the text, so a header of many tiny fields
// costs many times its size.  This one appends every field to one string,
// which keeps a request's memory within a few bytes of what was sent,
// whatever the number of its fields.  The limits (header, body) are those
// of basic_parser, set by the owner.  Internal to libhttp_server_lib;
// one thread at a time.

#ifndef PLATFORM_HTTP_REQUEST_PARSER_H_
#define PLATFORM_HTTP_REQUEST_PARSER_H_

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace oxbow {
namespace relay {

// One request as read, before it is dispatched.
struct ParsedRequest {
  std::string method;  // as sent: "GET", "get", "BREW"
  std::string target;
  unsigned version = 11;  // 10 or 11
  bool keepAlive = true;
  std::string body;

  // Adds a field, in the order received.
  void addField(std::string_view name, std::string_view value);
  // The first value of field `name` (case-insensitive); empty when none.
  std::string_view field(std::string_view name) const;
  // Every field, names as received.
  std::multimap<std::string, std::string> fields() const;

 private:
  // Each field as its name, a NUL, its value and a NUL; the parser allows
  // a NUL in neither.
  std::string fields_;
};

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  // The request, whole once is_done(); keepAlive is set then.
  ParsedRequest& request() { return request_; }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb, string_view method,
                       string_view target, int version, error_code&) override;
  void on_response_impl(int, string_view, int, error_code& error) override;
  void on_field_impl(boost::beast::http::field, string_view name,
                     string_view value, error_code&) override;
  void on_header_impl(error_code&) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         error_code&) override;
  size_t on_body_impl(string_view data, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view data,
                            error_code&) override;
  void on_finish_impl(error_code&) override {}

  ParsedRequest request_;
};

}  // namespace relay
}  // namespace oxbow

#endif  // PLATFORM_HTTP_REQUEST_PARSER_H_
