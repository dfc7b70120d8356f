// NodeRecord's JSON form, through nlohmann-json.

#include "fleet/node_record.h"

#include <nlohmann/json.hpp>

namespace oxbow {
namespace relay {
namespace {

using Json = nlohmann::ordered_json;

// Empty becomes JSON null, the record's way of writing none for applied_time and warning.
Json orNull(const std::string& text) {
  return text.empty() ? Json() : Json(text);
}

// A missing or non-string member reads as empty instead of throwing.
std::string textOr(const Json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// A missing or non-integer member reads as 0; a floating-point value does not count as an integer.
template <typename Number>
Number numberOr(const Json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_number_integer() ? it->get<Number>()
                                                       : Number(0);
}

}  // namespace

std::string formatNodeRecord(const NodeRecord& record) {
  // ordered_json keeps insertion order, so members come out in the order they are set here.
  Json out;
  out["node"] = record.node;
  out["state"] = record.state;
  out["applied_revision"] = record.appliedRevision;
  out["applied_time"] = orNull(record.appliedTime);
  if (record.rejection) {
    const NodeRecord::Rejection& r = *record.rejection;
    out["rejection"] = {{"revision", r.revision},
                        {"fault", r.fault},
                        {"message", r.message},
                        {"line", r.line},
                        {"column", r.column}};
  } else {
    out["rejection"] = nullptr;
  }
  out["warning"] = orNull(record.warning);
  out["version"] = record.version;
  // Compact output; invalid UTF-8 is replaced instead of throwing.
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool parseNodeRecord(const std::string& json, NodeRecord* record) {
  // With exceptions off, malformed text gives a discarded value. Only node and state must be
  // present, whatever their type.
  const Json in = Json::parse(json, nullptr, false);
  if (in.is_discarded() || !in.is_object() || !in.contains("node") ||
      !in.contains("state")) {
    return false;
  }
  *record = NodeRecord();
  record->node = textOr(in, "node");
  record->state = textOr(in, "state");
  record->appliedRevision = numberOr<int64_t>(in, "applied_revision");
  record->appliedTime = textOr(in, "applied_time");
  auto rejection = in.find("rejection");
  // A null or non-object rejection leaves the optional unset.
  if (rejection != in.end() && rejection->is_object()) {
    NodeRecord::Rejection r;
    r.revision = numberOr<int64_t>(*rejection, "revision");
    r.fault = textOr(*rejection, "fault");
    r.message = textOr(*rejection, "message");
    r.line = numberOr<int>(*rejection, "line");
    r.column = numberOr<int>(*rejection, "column");
    record->rejection = r;
  }
  record->warning = textOr(in, "warning");
  record->version = textOr(in, "version");
  return true;
}

// Adds no separator logic: "/relay/config" gives "/relay/config/nodes/", and a key ending in "/"
// would give a double slash.
std::string nodeRecordPrefix(const std::string& key) { return key + "/nodes/"; }

}  // namespace relay
}  // namespace oxbow
