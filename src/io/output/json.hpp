// JSON text of command results: two spaces of indent per level, no prefix, one closing line feed.
#pragma once

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>

#include "util/error.hpp"

namespace lumora::io::output {

Result<std::string> MarshalJSON(const boost::json::value& v);
Result<std::string> MarshalJSON(const nlohmann::json& v);
Result<std::string> MarshalJSON(const nlohmann::ordered_json& v);

// Any value with a Boost.JSON conversion (tag_invoke value_from; member order kept), else any
// value with an nlohmann conversion (to_json).
template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, boost::json::value> &&
           !std::is_same_v<std::remove_cvref_t<T>, nlohmann::json> &&
           !std::is_same_v<std::remove_cvref_t<T>, nlohmann::ordered_json>)
Result<std::string> MarshalJSON(const T& v) {
  if constexpr (boost::json::has_value_from<T>::value) {
    boost::json::value jv;
    try {
      jv = boost::json::value_from(v);
    } catch (const std::exception& e) {
      return lumora::Error::New(std::string("json: ") + e.what());
    }
    return MarshalJSON(jv);
  } else {
    nlohmann::ordered_json jv;
    try {
      jv = v;
    } catch (const std::exception& e) {
      return lumora::Error::New(std::string("json: ") + e.what());
    }
    return MarshalJSON(jv);
  }
}

}  // namespace lumora::io::output
