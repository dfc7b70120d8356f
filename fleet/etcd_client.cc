// EtcdClient: etcd's JSON gateway (POST /v3/..., base64 keys and values,
// 64-bit numbers as strings) over HttpConnection, one endpoint at a time.

#include "fleet/etcd_client.h"

#include <openssl/evp.h>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>

#include "fleet/http_connection.h"

namespace oxbow {
namespace relay {

using internal::ConnectionContext;
using internal::Deadline;
using internal::EtcdEndpoint;
using internal::HeaderList;
using internal::HttpAnswer;
using internal::HttpConnection;
using Json = nlohmann::json;

namespace {

// etcd's gRPC codes that the client tells apart.
constexpr int kInvalidArgument = 3;
constexpr int kDeadlineExceeded = 4;
constexpr int kPermissionDenied = 7;
constexpr int kAborted = 10;
constexpr int kUnavailable = 14;
constexpr int kUnauthenticated = 16;

// Sizes the buffer to 4 characters per started group of 3 bytes, e.g. 5 bytes give 8 characters,
// then trims it to the count EVP_EncodeBlock returns.
std::string encode64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()),
                      static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// An empty text decodes to zero bytes and succeeds, so a field the gateway left out reads as an
// empty key or value.
bool decode64(const std::string& text, std::string* bytes) {
  if (text.size() % 4 != 0) return false;
  // EVP_DecodeBlock writes 3 bytes for every 4 characters, padding included, so this is the
  // largest possible output.
  bytes->assign(text.size() / 4 * 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes->data()),
                      reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  if (n < 0) return false;
  // Trailing '=' characters count padded bytes that EVP_DecodeBlock still writes as output, e.g. 4
  // characters ending in "==" give n = 3, cut to 1.
  size_t padding = 0;
  while (padding < 2 && padding < text.size() &&
         text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  bytes->resize(static_cast<size_t>(n) - padding);
  return true;
}

// A 64-bit field, which the gateway writes as a string (0 when left out,
// as the gateway leaves out zeros).
int64_t numberOf(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (!it->is_string()) return 0;
  const std::string& text = it->get_ref<const std::string&>();
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  return end != nullptr && *end == '\0' ? value : 0;
}

// Gives "" when the field is missing or is not a string, which callers treat like an omitted
// field.
std::string textOf(const Json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Because textOf gives "" for a missing field, a key-value without "value" decodes to an empty
// value rather than failing.
bool keyValueOf(const Json& object, EtcdKeyValue* kv) {
  if (!object.is_object() || !decode64(textOf(object, "key"), &kv->key) ||
      !decode64(textOf(object, "value"), &kv->value)) {
    return false;
  }
  kv->createRevision = numberOf(object, "create_revision");
  kv->modRevision = numberOf(object, "mod_revision");
  kv->version = numberOf(object, "version");
  kv->lease = numberOf(object, "lease");
  return true;
}

// A missing "kvs" means no keys matched; on a malformed item it returns false with the items read
// so far left in *kvs.
bool keyValuesOf(const Json& answer, std::vector<EtcdKeyValue>* kvs) {
  kvs->clear();
  auto it = answer.find("kvs");
  if (it == answer.end()) return true;
  if (!it->is_array()) return false;
  for (const Json& item : *it) {
    kvs->emplace_back();
    if (!keyValueOf(item, &kvs->back())) return false;
  }
  return true;
}

// 0 when the answer has no header object.
int64_t revisionOf(const Json& answer) {
  auto header = answer.find("header");
  return header != answer.end() && header->is_object()
             ? numberOf(*header, "revision")
             : 0;
}

// The end of the range of keys that start with `prefix`, as etcd takes it.
std::string prefixEnd(std::string prefix) {
  // Increments the last byte below 0xFF after dropping trailing 0xFF bytes, e.g. "ab" becomes "ac"
  // and "a\xFF" becomes "b"; an empty or all-0xFF prefix gives a single NUL.
  while (!prefix.empty()) {
    if (static_cast<unsigned char>(prefix.back()) < 0xFF) {
      prefix.back() = static_cast<char>(prefix.back() + 1);
      return prefix;
    }
    prefix.pop_back();
  }
  return std::string(1, '\0');
}

// etcd's error in an answer: {"error": "...", "code": N} from a unary call,
// {"error": {"grpc_code": N, "message": "..."}} from a stream.
bool errorOf(const Json& answer, EtcdError* error) {
  // Too-large messages are checked before authentication, and everything else becomes kRefused
  // with its gRPC code kept for retriable(); a unary error falls back to the "error" text when
  // there is no "message".
  auto it = answer.find("error");
  if (it == answer.end()) return false;
  if (it->is_object()) {
    error->code = static_cast<int>(numberOf(*it, "grpc_code"));
    error->message = textOf(*it, "message");
  } else {
    error->code = static_cast<int>(numberOf(answer, "code"));
    error->message = textOf(answer, "message");
    if (error->message.empty()) error->message = textOf(answer, "error");
  }
  const bool tooLarge =
      error->message.find("request is too large") != std::string::npos ||
      error->message.find("larger than max") != std::string::npos;
  const bool auth =
      error->code == kUnauthenticated || error->code == kPermissionDenied ||
      error->message.find("authentication failed") != std::string::npos;
  error->kind = tooLarge ? EtcdError::Kind::kRequestTooLarge
                : auth   ? EtcdError::Kind::kAuth
                         : EtcdError::Kind::kRefused;
  return true;
}

// The first line of a text that is not etcd's JSON, as far as it is short
// printable ASCII, for a message.
std::string firstLine(const std::string& body) {
  // Stops at the first line break or at 160 characters and replaces any non-printable byte with
  // '?', so server text cannot break the log line.
  constexpr size_t kShown = 160;
  std::string out;
  for (char c : body) {
    if (c == '\n' || c == '\r' || out.size() == kShown) break;
    out += c >= 0x20 && c < 0x7F ? c : '?';
  }
  return out;
}

// The answer's JSON (a stream's one "result" unwrapped), or false with
// *error.
bool answerOf(const HttpAnswer& answer, const std::string& endpoint, Json* out,
              EtcdError* error) {
  // With the third argument false, invalid JSON gives a discarded value instead of an exception.
  Json parsed = Json::parse(answer.body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    error->kind = EtcdError::Kind::kProtocol;
    error->message = endpoint + ": HTTP " + std::to_string(answer.status) +
                     " with an answer that is not etcd's";
    const std::string said = firstLine(answer.body);
    if (!said.empty()) error->message += ": " + said;
    // etcd's gateway, while authentication is on, refuses a client
    // certificate whose common name it would otherwise take as the user.
    if (said.find("CommonName of client") != std::string::npos) {
      error->kind = EtcdError::Kind::kAuth;
      error->message +=
          " (with etcd's authentication on, its JSON gateway takes only "
          "client certificates without a common name)";
    }
    return false;
  }
  if (errorOf(parsed, error)) {
    error->message = endpoint + ": " + error->message;
    return false;
  }
  // Stream lines wrap their payload in "result", while unary answers are used as they are.
  auto result = parsed.find("result");
  *out = result != parsed.end() ? *result : std::move(parsed);
  return true;
}

std::unique_ptr<boost::asio::ssl::context> tlsContext(
    const EtcdOptions& options, std::string* error) {
  namespace ssl = boost::asio::ssl;
  // The context disables TLS 1.0 and 1.1 and verifies the server's certificate on every connection
  // it serves.
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  context->set_options(ssl::context::default_workarounds |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  context->set_verify_mode(ssl::verify_peer);
  // Names the file whose load failed, for the error message.
  const char* step = "the CA file";
  // Without a CA file, the system's default trust store is used.
  if (options.caFile.empty()) {
    context->set_default_verify_paths(ec);
  } else {
    context->load_verify_file(options.caFile, ec);
  }
  // The key is loaded only after its certificate chain has loaded; create has already checked that
  // both files are given or neither.
  if (!ec && !options.certFile.empty()) {
    step = "the certificate file";
    context->use_certificate_chain_file(options.certFile, ec);
    if (!ec) {
      step = "the key file";
      context->use_private_key_file(options.keyFile, ssl::context::pem, ec);
    }
  }
  if (ec) {
    *error = std::string("cannot load ") + step + ": " + ec.message();
    return nullptr;
  }
  return context;
}

}  // namespace

// Transport failures, timeouts and answers that are not etcd's may pass on another endpoint; a
// refusal is retriable only for Unavailable, DeadlineExceeded or Aborted, and all other kinds are
// not.
bool EtcdError::retriable() const {
  switch (kind) {
    case Kind::kUnreachable:
    case Kind::kTimeout:
    case Kind::kProtocol:
      return true;
    case Kind::kRefused:
      return code == kUnavailable || code == kDeadlineExceeded ||
             code == kAborted;
    default:
      return false;
  }
}

// Adds a hint to the two size errors; every other kind keeps its message unchanged.
std::string describeEtcdError(const EtcdError& error) {
  switch (error.kind) {
    case EtcdError::Kind::kRequestTooLarge:
      return error.message +
             " (etcd refuses a request over its limit, 1.5 MiB unless its "
             "--max-request-bytes sets another)";
    case EtcdError::Kind::kAnswerTooLarge:
      return error.message +
             " (the client reads at most maxResponseBytes of one answer)";
    default:
      return error.message;
  }
}

// --- the watch -------------------------------------------------------------

struct EtcdWatch::Impl {
  std::unique_ptr<HttpConnection> connection;
  // The most bytes of one unfinished line that may be buffered; it is set from maxResponseBytes.
  size_t limit = 0;
  std::string pending;  // what arrived and is not yet a whole response
  // Once set, every later next() returns kEnded with endedBy and reads nothing more.
  bool ended = false;
  EtcdError endedBy;

  // Parses one line of the stream into *response; false with *error.
  bool parse(const std::string& line, Response* response, EtcdError* error);
};

// Each line is wrapped as a 200 answer so that answerOf unwraps "result" and maps a stream error
// object to an EtcdError; a single event without a valid kv rejects the whole response.
bool EtcdWatch::Impl::parse(const std::string& line, Response* response,
                            EtcdError* error) {
  HttpAnswer answer{200, line};
  Json result;
  if (!answerOf(answer, connection->endpoint().url, &result, error)) {
    return false;
  }
  *response = Response();
  response->revision = revisionOf(result);
  response->created = result.value("created", false);
  response->canceled = result.value("canceled", false);
  response->compactRevision = numberOf(result, "compact_revision");
  response->cancelReason = textOf(result, "cancel_reason");
  auto events = result.find("events");
  if (events != result.end() && events->is_array()) {
    for (const Json& item : *events) {
      EtcdEvent event;
      // Any type other than "DELETE", including a missing one, counts as a put.
      event.deleted = item.is_object() && textOf(item, "type") == "DELETE";
      auto kv = item.find("kv");
      if (kv == item.end() || !keyValueOf(*kv, &event.kv)) {
        error->kind = EtcdError::Kind::kProtocol;
        error->message = connection->endpoint().url +
                         ": a watch event "
                         "that is not etcd's";
        return false;
      }
      response->events.push_back(std::move(event));
    }
  }
  return true;
}

EtcdWatch::EtcdWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EtcdWatch::~EtcdWatch() = default;

// True when a whole line is buffered, even if that line turns out to be blank and is skipped by
// next().
bool EtcdWatch::hasResponse() const {
  return !impl_->ended && impl_->pending.find('\n') != std::string::npos;
}

// Works in a loop: it serves a buffered line first, then reports an earlier end, then checks the
// buffer size, and only then reads more, until the deadline.
EtcdWatch::Next EtcdWatch::next(std::chrono::steady_clock::time_point until,
                                Response* response, EtcdError* error) {
  Impl& s = *impl_;
  *error = EtcdError();
  for (;;) {
    const size_t end = s.pending.find('\n');
    if (end != std::string::npos && !s.ended) {
      const std::string line = s.pending.substr(0, end);
      s.pending.erase(0, end + 1);
      // Blank lines carry no response and are skipped.
      if (line.find_first_not_of(" \r\t") == std::string::npos) continue;
      if (!s.parse(line, response, error)) break;
      // A canceled response is still returned to the caller, and the next call reports the watch
      // as ended.
      if (response->canceled) {
        s.ended = true;
        s.endedBy.kind = EtcdError::Kind::kRefused;
        s.endedBy.message = "the watch was canceled";
      }
      return Next::kResponse;
    }
    if (s.ended) {
      *error = s.endedBy;
      return Next::kEnded;
    }
    // Only reached when no line end is buffered, so this limits the length of a single response.
    if (s.pending.size() > s.limit) {
      error->kind = EtcdError::Kind::kAnswerTooLarge;
      error->message = s.connection->endpoint().url +
                       ": a watch message is larger than allowed";
      break;
    }
    const HttpConnection::Read read =
        s.connection->readSome(until, &s.pending, error);
    // A timeout leaves the watch open, so the caller may call next() again.
    if (read == HttpConnection::Read::kTimeout) return Next::kTimeout;
    if (read == HttpConnection::Read::kEnded) {
      error->kind = EtcdError::Kind::kUnreachable;
      error->message = s.connection->endpoint().url + ": the watch ended";
      if (s.pending.empty()) break;
      // After the stream ends, the text left in the buffer is parsed as the final response on the
      // next pass.
      s.pending += '\n';  // a last response without its line end
    }
    if (read == HttpConnection::Read::kFailed) break;
  }
  // Every failure path ends here: the end becomes permanent and the connection is closed.
  s.ended = true;
  s.endedBy = *error;
  s.connection->close();
  return Next::kEnded;
}

// --- the client ------------------------------------------------------------

struct EtcdClient::Impl {
  // The deadline is computed per call from the current options.timeout, so setTimeout applies to
  // the next call.
  Deadline deadline() const {
    return std::chrono::steady_clock::now() + options.timeout;
  }
  // The connection is opened lazily to endpoints[index], and opened again after noteFailure has
  // dropped it.
  HttpConnection& connection() {
    if (!current) {
      current = std::make_unique<HttpConnection>(&context, endpoints[index]);
    }
    return *current;
  }
  // After a failure that may be the endpoint's: the next call goes to the
  // next endpoint.
  void noteFailure(const EtcdError& error) {
    if (!error.retriable()) return;
    current.reset();
    // Moves round-robin, e.g. with 3 endpoints index 2 wraps to 0; a non-retriable error keeps
    // both the endpoint and its connection.
    index = (index + 1) % endpoints.size();
  }
  HeaderList headers() const {
    HeaderList out;
    // The token is sent as the Authorization value exactly as etcd returned it.
    if (!token.empty()) out.emplace_back("Authorization", token);
    return out;
  }
  bool authenticate(EtcdError* error);
  // POSTs `request` to `path`: the answer's JSON, or false with *error.
  bool call(const char* path, const Json& request, Json* answer,
            EtcdError* error);

  EtcdOptions options;
  ConnectionContext context;
  std::vector<EtcdEndpoint> endpoints;
  size_t index = 0;
  std::unique_ptr<HttpConnection> current;  // to endpoints[index]
  std::string token;                        // while authenticated
};

// Sends no headers; a failed transport or answer also moves to the next endpoint when the error is
// retriable.
bool EtcdClient::Impl::authenticate(EtcdError* error) {
  const Json request = {{"name", options.user}, {"password", options.password}};
  HttpAnswer answer;
  Json result;
  if (!connection().exchange("/v3/auth/authenticate", request.dump(), {},
                             deadline(), options.maxResponseBytes, &answer,
                             error)) {
    noteFailure(*error);
    return false;
  }
  if (!answerOf(answer, endpoints[index].url, &result, error)) {
    // An InvalidArgument answer to authenticate is reported as an authentication error.
    if (error->code == kInvalidArgument) error->kind = EtcdError::Kind::kAuth;
    noteFailure(*error);
    return false;
  }
  token = textOf(result, "token");
  return true;
}

// Serializes the body once and makes at most two attempts; the second runs only after
// Unauthenticated with a user set, and clearing the token makes the loop authenticate again first.
bool EtcdClient::Impl::call(const char* path, const Json& request, Json* answer,
                            EtcdError* error) {
  *error = EtcdError();
  const std::string body = request.dump();
  for (int attempt = 0;; ++attempt) {
    if (!options.user.empty() && token.empty() && !authenticate(error)) {
      return false;
    }
    HttpAnswer http;
    if (connection().exchange(path, body, headers(), deadline(),
                              options.maxResponseBytes, &http, error) &&
        answerOf(http, endpoints[index].url, answer, error)) {
      return true;
    }
    // A token that expired: once more with a new one.
    if (error->code == kUnauthenticated && !options.user.empty() &&
        attempt == 0) {
      token.clear();
      continue;
    }
    // Any other failure returns at once, and the next call goes to the next endpoint only if the
    // error is retriable.
    noteFailure(*error);
    return false;
  }
}

// Checks, in order, that there is at least one endpoint, that every URL parses and that the
// certificate and key are paired; the TLS context is built only if some endpoint uses TLS.
std::unique_ptr<EtcdClient> EtcdClient::create(const EtcdOptions& options,
                                               std::string* error) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  if (options.endpoints.empty()) {
    *error = "no etcd endpoint given";
    return nullptr;
  }
  bool tls = false;
  for (const std::string& url : options.endpoints) {
    impl->endpoints.emplace_back();
    if (!internal::parseEndpoint(url, &impl->endpoints.back(), error)) {
      return nullptr;
    }
    tls = tls || impl->endpoints.back().tls;
  }
  if (options.certFile.empty() != options.keyFile.empty()) {
    *error =
        "a client certificate needs its key file, and a key file its "
        "certificate";
    return nullptr;
  }
  if (tls) {
    impl->context.tls = tlsContext(options, error);
    if (!impl->context.tls) return nullptr;
  }
  if (options.randomFirstEndpoint) {
    // A random first endpoint spreads many clients over the cluster instead of all starting on the
    // first one.
    impl->index = std::random_device()() % impl->endpoints.size();
  }
  return std::unique_ptr<EtcdClient>(new EtcdClient(std::move(impl)));
}

EtcdClient::EtcdClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EtcdClient::~EtcdClient() = default;

bool EtcdClient::get(const std::string& key, std::optional<EtcdKeyValue>* kv,
                     int64_t* revision, EtcdError* error) {
  Json answer;
  std::vector<EtcdKeyValue> kvs;
  // A range of the single key; *kv is left empty when the key does not exist, while the revision
  // is still reported.
  if (!impl_->call("/v3/kv/range", {{"key", encode64(key)}}, &answer, error)) {
    return false;
  }
  if (!keyValuesOf(answer, &kvs)) {
    error->kind = EtcdError::Kind::kProtocol;
    error->message = impl_->endpoints[impl_->index].url +
                     ": a range answer that is not etcd's";
    return false;
  }
  *revision = revisionOf(answer);
  kv->reset();
  if (!kvs.empty()) *kv = std::move(kvs.front());
  return true;
}

bool EtcdClient::getPrefix(const std::string& prefix,
                           std::vector<EtcdKeyValue>* kvs, int64_t* revision,
                           EtcdError* error) {
  Json answer;
  // The range [prefix, prefixEnd(prefix)) covers exactly the keys that start with the prefix.
  const Json request = {{"key", encode64(prefix)},
                        {"range_end", encode64(prefixEnd(prefix))}};
  if (!impl_->call("/v3/kv/range", request, &answer, error)) return false;
  if (!keyValuesOf(answer, kvs)) {
    error->kind = EtcdError::Kind::kProtocol;
    error->message = impl_->endpoints[impl_->index].url +
                     ": a range answer that is not etcd's";
    return false;
  }
  *revision = revisionOf(answer);
  return true;
}

bool EtcdClient::put(const std::string& key, const std::string& value,
                     int64_t lease, int64_t* revision, EtcdError* error) {
  Json request = {{"key", encode64(key)}, {"value", encode64(value)}};
  // Lease 0 means no lease; the ID is sent as a string, like the gateway's other 64-bit numbers.
  if (lease != 0) request["lease"] = std::to_string(lease);
  Json answer;
  if (!impl_->call("/v3/kv/put", request, &answer, error)) return false;
  *revision = revisionOf(answer);
  return true;
}

// Writes only if the key's mod_revision equals expected; otherwise the failure branch reads the
// key so that *current holds what is stored, or stays empty when the key is absent.
bool EtcdClient::putIfModRevision(const std::string& key,
                                  const std::string& value, int64_t expected,
                                  bool* written, int64_t* revision,
                                  std::optional<EtcdKeyValue>* current,
                                  EtcdError* error) {
  const std::string encodedKey = encode64(key);
  const Json request = {
      {"compare",
       {{{"key", encodedKey},
         {"target", "MOD"},
         {"result", "EQUAL"},
         {"mod_revision", std::to_string(expected)}}}},
      {"success",
       {{{"request_put", {{"key", encodedKey}, {"value", encode64(value)}}}}}},
      {"failure", {{{"request_range", {{"key", encodedKey}}}}}}};
  Json answer;
  if (!impl_->call("/v3/kv/txn", request, &answer, error)) return false;
  *written = answer.value("succeeded", false);
  *revision = revisionOf(answer);
  current->reset();
  if (*written) return true;
  std::vector<EtcdKeyValue> kvs;
  // A missing "responses" defaults to an empty array and so falls through to the protocol error.
  const Json& responses = answer.value("responses", Json::array());
  if (responses.size() == 1 && responses[0].contains("response_range") &&
      keyValuesOf(responses[0]["response_range"], &kvs)) {
    if (!kvs.empty()) *current = std::move(kvs.front());
    return true;
  }
  error->kind = EtcdError::Kind::kProtocol;
  error->message = impl_->endpoints[impl_->index].url +
                   ": a transaction answer that is not etcd's";
  return false;
}

bool EtcdClient::remove(const std::string& key, int64_t* revision,
                        EtcdError* error) {
  Json answer;
  if (!impl_->call("/v3/kv/deleterange", {{"key", encode64(key)}}, &answer,
                   error)) {
    return false;
  }
  *revision = revisionOf(answer);
  return true;
}

// An answer without an ID gives 0, which is taken as no lease granted.
bool EtcdClient::grantLease(int64_t ttlSeconds, int64_t* id, EtcdError* error) {
  Json answer;
  if (!impl_->call("/v3/lease/grant", {{"TTL", std::to_string(ttlSeconds)}},
                   &answer, error)) {
    return false;
  }
  *id = numberOf(answer, "ID");
  if (*id != 0) return true;
  error->kind = EtcdError::Kind::kRefused;
  error->message = impl_->endpoints[impl_->index].url + ": no lease granted";
  return false;
}

bool EtcdClient::keepAlive(int64_t id, int64_t* ttl, EtcdError* error) {
  Json answer;
  if (!impl_->call("/v3/lease/keepalive", {{"ID", std::to_string(id)}}, &answer,
                   error)) {
    return false;
  }
  *ttl = numberOf(answer, "TTL");
  return true;
}

bool EtcdClient::revokeLease(int64_t id, EtcdError* error) {
  Json answer;
  return impl_->call("/v3/lease/revoke", {{"ID", std::to_string(id)}}, &answer,
                     error);
}

// Authenticates first, then opens a connection of its own rather than the shared one, and returns
// the watch only when the first response says created or canceled.
std::unique_ptr<EtcdWatch> EtcdClient::watch(const std::string& key,
                                             int64_t startRevision,
                                             EtcdWatch::Response* first,
                                             EtcdError* error) {
  Impl& s = *impl_;
  *error = EtcdError();
  if (!s.options.user.empty() && s.token.empty() && !s.authenticate(error)) {
    return nullptr;
  }
  auto impl = std::make_unique<EtcdWatch::Impl>();
  impl->limit = s.options.maxResponseBytes;
  impl->connection =
      std::make_unique<HttpConnection>(&s.context, s.endpoints[s.index]);
  const Json request = {{"create_request",
                         {{"key", encode64(key)},
                          {"start_revision", std::to_string(startRevision)}}}};
  HeaderList headers = s.headers();
  // etcd then cancels the watch when its member loses the cluster's
  // leader, rather than leaving it silent.
  headers.emplace_back("Grpc-Metadata-hasleader", "true");
  int status = 0;
  const Deadline deadline = s.deadline();
  // Opening the stream and waiting for the first response share the same deadline.
  if (!impl->connection->openStream("/v3/watch", request.dump(), headers,
                                    deadline, &status, error)) {
    s.noteFailure(*error);
    return nullptr;
  }
  std::unique_ptr<EtcdWatch> watch(new EtcdWatch(std::move(impl)));
  const EtcdWatch::Next next = watch->next(deadline, first, error);
  if (next == EtcdWatch::Next::kResponse &&
      (first->created || first->canceled)) {
    return watch;
  }
  if (next == EtcdWatch::Next::kTimeout) {
    // Telling interrupt() apart from the server's silence lets the caller avoid counting an
    // interrupt as an endpoint failure.
    const bool interrupted = s.context.interrupted.load();
    error->kind =
        interrupted ? EtcdError::Kind::kInterrupted : EtcdError::Kind::kTimeout;
    error->message =
        interrupted ? "interrupted"
                    : s.endpoints[s.index].url + ": no answer in time (watch)";
  } else if (error->kind == EtcdError::Kind::kNone) {
    error->kind = EtcdError::Kind::kProtocol;
    error->message =
        s.endpoints[s.index].url + ": a watch answer that is not etcd's";
  }
  // Clearing the token makes the next call authenticate again.
  if (error->code == kUnauthenticated) s.token.clear();
  s.noteFailure(*error);
  return nullptr;
}

// Runs the I/O context until the timer fires, bounded at twice the duration; if that fails, it
// cancels the timer and runs until the handler has run, so the lambda never touches the local done
// after return.
void EtcdClient::sleepFor(std::chrono::milliseconds duration) {
  ConnectionContext* context = &impl_->context;
  boost::asio::steady_timer timer(context->io, duration);
  bool done = false;
  timer.async_wait([&done](const boost::system::error_code&) { done = true; });
  if (!internal::runUntil(context, done,
                          std::chrono::steady_clock::now() + duration * 2)) {
    timer.cancel();
    internal::runUntilDone(context, done);
  }
}

void EtcdClient::setTimeout(std::chrono::milliseconds timeout) {
  impl_->options.timeout = timeout;
}

// The posted empty handler wakes a run that is blocked on the context so it can see the flag; the
// flag stays set until clearInterrupt.
void EtcdClient::interrupt() {
  impl_->context.interrupted = true;
  boost::asio::post(impl_->context.io, [] {});
}

void EtcdClient::clearInterrupt() { impl_->context.interrupted = false; }

// The endpoint that the next call uses; it changes after retriable failures.
const std::string& EtcdClient::endpoint() const {
  return impl_->endpoints[impl_->index].url;
}

// Counts requests through the shared context, so watches are included.
uint64_t EtcdClient::requestCount() const {
  return impl_->context.requests.load();
}

}  // namespace relay
}  // namespace oxbow
