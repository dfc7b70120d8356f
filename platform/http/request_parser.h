// RequestParser: Beast's HTTP/1.1 request parser, keeping a request
// compactly.
//
// Beast's own request_parser stores each header field in an allocation of
// its own, some 80 bytes besides the text, so a header of many tiny fields
// costs many times its size.  This one appends every field to one string,
// which keeps a request's memory within a few bytes of what was sent,
// whatever the number of its fields.  Fields of a chunked body's trailer
// section are read (and counted by the owner) but not kept: they never join
// the header.  Chunk extensions are counted with the body against its limit
// (body_limit_ of basic_parser counts the data only).  The limits are set by
// the owner.  Internal to libhttp_server_lib; one thread at a time.

#ifndef PLATFORM_HTTP_REQUEST_PARSER_H_
#define PLATFORM_HTTP_REQUEST_PARSER_H_

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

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
  // Every value of field `name` (case-insensitive), in order.
  std::vector<std::string_view> fieldValues(std::string_view name) const;
  // Every field, names as received.
  std::multimap<std::string, std::string> fields() const;

 private:
  // Each field as its name, a NUL, its value and a NUL; the parser allows
  // a NUL in neither.
  std::string fields_;
};

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  // `bodyLimit` bounds a body's data and, when chunked, its chunk
  // extensions together.
  explicit RequestParser(std::uint64_t bodyLimit);

  // The request, whole once is_done(); keepAlive is set then.
  ParsedRequest& request() { return request_; }
  // True when what comes next is a chunked body's framing: a chunk line,
  // or the trailer section after the last one, which the parser takes
  // only whole.
  bool awaitsChunkFraming() const {
    return is_header_done() && chunked() && !is_done() && chunkLeft_ == 0;
  }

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
  void on_chunk_header_impl(std::uint64_t, string_view extensions,
                            error_code& error) override;
  size_t on_chunk_body_impl(std::uint64_t, string_view data,
                            error_code&) override;
  void on_finish_impl(error_code&) override {}

  const std::uint64_t bodyLimit_;
  std::uint64_t chunkBytes_ = 0;  // sizes and extensions of the chunks so far
  std::uint64_t chunkLeft_ = 0;   // data of the current chunk still to come
  ParsedRequest request_;
};

}  // namespace relay
}  // namespace oxbow

#endif  // PLATFORM_HTTP_REQUEST_PARSER_H_
