/*
 * Turns values into the indented JSON text used for command results. Boost values are first
 * scanned for NaN or infinity, which JSON cannot hold. They are then printed by a small recursive
 * writer that puts each member or element on its own line, indented two spaces per depth. nlohmann
 * values use the library's dump with the same indent and strict UTF-8 handling, and both paths end
 * in one line feed.
 */
#include "io/output/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <cmath>

namespace lumora::io::output {
namespace {

void writeIndent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

// Empty containers stay on one line ("{}", "[]"); members go one per line as "key": value.
void writePretty(std::string& out, const boost::json::value& v, int depth) {
  // For example, {"a":[1],"b":{}} prints "{", then "  \"a\": [", "    1" and "  ],", then "
  // \"b\": {}" and a closing "}".
  if (v.is_object()) {
    const auto& obj = v.get_object();
    if (obj.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& member : obj) {
      if (!first) out += ",\n";
      first = false;
      writeIndent(out, depth + 1);
      // The key goes through serialize so it gets its quotes and escapes.
      out += boost::json::serialize(boost::json::string_view(member.key()));
      out += ": ";
      writePretty(out, member.value(), depth + 1);
    }
    out += '\n';
    writeIndent(out, depth);
    out += '}';
  } else if (v.is_array()) {
    const auto& arr = v.get_array();
    if (arr.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    bool first = true;
    for (const auto& item : arr) {
      if (!first) out += ",\n";
      first = false;
      writeIndent(out, depth + 1);
      writePretty(out, item, depth + 1);
    }
    out += '\n';
    writeIndent(out, depth);
    out += ']';
  } else if (v.is_double()) {
    out += fmt::format("{}", v.get_double());  // shortest form, not Boost's "1.5E0"
  } else {
    // Strings, integers, booleans and null use Boost's own serialization, which quotes and escapes
    // strings.
    out += boost::json::serialize(v);
  }
}

// Recurses through array elements and object members, so a single non-finite double anywhere fails
// the whole marshal before anything is printed.
bool hasNonFinite(const boost::json::value& v) {
  if (v.is_double()) return !std::isfinite(v.get_double());
  if (v.is_array()) return std::any_of(v.get_array().begin(), v.get_array().end(), hasNonFinite);
  if (v.is_object())
    return std::any_of(v.get_object().begin(), v.get_object().end(),
                       [](const auto& m) { return hasNonFinite(m.value()); });
  return false;
}

template <class J>
Result<std::string> dumpNlohmann(const J& v) {
  try {
    // ensure_ascii false keeps non-ASCII characters as raw UTF-8. The strict handler makes invalid
    // UTF-8 throw, which becomes a "json: " error. The trailing line feed matches the Boost path.
    return v.dump(2, ' ', false, nlohmann::json::error_handler_t::strict) + "\n";
  } catch (const std::exception& e) {
    return lumora::Error::New(std::string("json: ") + e.what());
  }
}

}  // namespace

Result<std::string> MarshalJSON(const boost::json::value& v) {
  if (hasNonFinite(v)) return lumora::Error::New("json: unsupported value: NaN or infinity");
  std::string out;
  writePretty(out, v, 0);
  out += '\n';
  return out;
}

Result<std::string> MarshalJSON(const nlohmann::json& v) { return dumpNlohmann(v); }
Result<std::string> MarshalJSON(const nlohmann::ordered_json& v) { return dumpNlohmann(v); }

}  // namespace lumora::io::output
