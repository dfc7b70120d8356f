// RequestParser: the callbacks of Beast's basic_parser.

#include "platform/http/request_parser.h"

#include <strings.h>

#include <boost/beast/http/error.hpp>

namespace oxbow {
namespace relay {
namespace {

// Lengths are compared first because strncasecmp over a.size() bytes alone would accept a name
// that is a prefix of the other.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Calls visit(name, value) for each field of `fields`, in order, until it
// returns false.
template <class Visit>
void forEachField(const std::string& fields, Visit visit) {
  // fields holds name-NUL-value-NUL pairs back to back, as addField writes them, so each step
  // finds two NULs and moves past the second.
  size_t at = 0;
  while (at < fields.size()) {
    const size_t nameEnd = fields.find('\0', at);
    const size_t valueEnd = fields.find('\0', nameEnd + 1);
    const std::string_view text(fields);
    if (!visit(text.substr(at, nameEnd - at),
               text.substr(nameEnd + 1, valueEnd - nameEnd - 1))) {
      return;
    }
    at = valueEnd + 1;
  }
}

}  // namespace

void ParsedRequest::addField(std::string_view name, std::string_view value) {
  // All fields are kept in arrival order in one string. A NUL inside a name or value would shift
  // the pairing that forEachField reads.
  fields_.append(name).append(1, '\0').append(value).append(1, '\0');
}

std::string_view ParsedRequest::field(std::string_view name) const {
  std::string_view found;
  forEachField(fields_,
               [&](std::string_view fieldName, std::string_view value) {
                 // The first field with this name wins. An absent field and an empty value both
                 // give an empty view, and that view points into fields_, so a later addField may
                 // leave it dangling.
                 if (!sameName(fieldName, name)) return true;
                 found = value;
                 return false;
               });
  return found;
}

std::vector<std::string_view> ParsedRequest::fieldValues(
    std::string_view name) const {
  std::vector<std::string_view> values;
  forEachField(fields_,
               [&](std::string_view fieldName, std::string_view value) {
                 // Every match is kept in order, so repeated fields such as Transfer-Encoding
                 // reach checkTransferCodings as separate values.
                 if (sameName(fieldName, name)) values.push_back(value);
                 return true;
               });
  return values;
}

std::multimap<std::string, std::string> ParsedRequest::fields() const {
  std::multimap<std::string, std::string> all;
  forEachField(fields_, [&](std::string_view name, std::string_view value) {
    // The multimap orders by exact, case-sensitive name, and emplace keeps fields with equal names
    // in arrival order.
    all.emplace(std::string(name), std::string(value));
    return true;
  });
  return all;
}

RequestParser::RequestParser(std::uint64_t bodyLimit) : bodyLimit_(bodyLimit) {
  // Beast's own limit bounds a declared length and each single chunk size; bodyLimit_ is kept for
  // the running total across chunks.
  body_limit(bodyLimit);
}

void RequestParser::on_request_impl(boost::beast::http::verb,
                                    string_view method, string_view target,
                                    int version, error_code&) {
  request_.method.assign(method.data(), method.size());
  request_.target.assign(target.data(), target.size());
  request_.version = static_cast<unsigned>(version);
}

void RequestParser::on_response_impl(int, string_view, int, error_code& error) {
  // This parser reads only requests, so a status line is an error.
  error = boost::beast::http::error::bad_version;  // never for a request
}

void RequestParser::on_field_impl(boost::beast::http::field, string_view name,
                                  string_view value, error_code&) {
  // A trailer field: the header has been dispatched on already.
  if (is_header_done()) return;
  request_.addField(std::string_view(name.data(), name.size()),
                    std::string_view(value.data(), value.size()));
}

void RequestParser::on_header_impl(error_code&) {
  // Taken once the header is complete, when Beast has the version and any Connection field.
  request_.keepAlive = keep_alive();
}

void RequestParser::on_body_init_impl(
    const boost::optional<std::uint64_t>& length, error_code&) {
  // The parser has held the length against its body limit already.
  if (length) request_.body.reserve(static_cast<size_t>(*length));
}

size_t RequestParser::on_body_impl(string_view data, error_code&) {
  request_.body.append(data.data(), data.size());
  return data.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t size,
                                         string_view extensions,
                                         error_code& error) {
  // The parser has held `size` alone against the limit already.
  chunkLeft_ = size;
  // Sizes and extension bytes add up across all chunks, so chunks that each pass Beast's per-chunk
  // check still fail once their sum passes bodyLimit_. With a limit of 10, chunks of 6 and then 5
  // fail on the second.
  chunkBytes_ += size + extensions.size();
  if (chunkBytes_ > bodyLimit_) error = boost::beast::http::error::body_limit;
}

size_t RequestParser::on_chunk_body_impl(std::uint64_t left, string_view data,
                                         error_code&) {
  // left is what remained of the chunk before this data arrived, so chunkLeft_ keeps what remains
  // after it.
  chunkLeft_ = left - data.size();
  request_.body.append(data.data(), data.size());
  return data.size();
}

}  // namespace relay
}  // namespace oxbow
