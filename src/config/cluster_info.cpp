// ClusterInfo's validation rules and its JSON form (HTML-safe on the way out, lenient keys on the
// way in).
#include "config/cluster_info.hpp"

#include <fmt/format.h>

#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <functional>

namespace lumora::config {

// The checks run in a fixed order, and only the first failure is returned. Lengths are byte counts
// from size(), so a 41-byte name fails even when it is fewer than 41 characters. Port is never
// checked, and Description and Profile may be empty.
Result<void> ClusterInfo::Validate() const {
  if (ID.empty()) return Error::New("the cluster ID cannot be empty");
  if (ID.size() > IDMaxLength)
    return Error::New(fmt::format("the cluster ID cannot be longer than {} characters", IDMaxLength));
  if (Name.empty()) return Error::New("the cluster name cannot be empty");
  if (Name.size() > NameMaxLength)
    return Error::New(fmt::format("the cluster name cannot be longer than {} characters", NameMaxLength));
  if (Hostname.empty()) return Error::New("the cluster hostname cannot be empty");
  if (Description.size() > DescriptionMaxLength)
    return Error::New(
        fmt::format("the cluster description cannot be longer than {} characters", DescriptionMaxLength));
  if (WebSocketSSL && !WebSocket)
    return Error::New("the cluster cannot have websocketSSL enabled without websocket also enabled");
  // Database name is required even for a local monitoring cluster. Hostname and port are required
  // only when IsLocal is false. Username and password are also waived when ReuseCredentials is
  // set.
  if (Monitoring) {
    const MonitoringInfo& m = *Monitoring;
    if (!m.IsLocal && (!m.Hostname || !m.Port))
      return Error::New("the monitoring cluster must have a hostname and port if it is not local");
    if (!m.IsLocal && !m.ReuseCredentials && (!m.Password || !m.Username))
      return Error::New("the monitoring cluster must have a username and password if it is not local");
    if (m.MonitoringDatabaseName.empty()) return Error::New("the monitoring cluster must have a database name");
  }
  if (Profile.size() > ProfileMaxLength)
    return Error::New(fmt::format("the cluster profile cannot be longer than {} characters", ProfileMaxLength));
  return {};
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t n;
  std::uint32_t cp;
  // A byte below 0x80 is ASCII and stands alone.
  if (c < 0x80) return 1;
  // A lead byte fixes the length and keeps its payload bits in cp. 0xC0 and 0xC1 are excluded
  // because they could only start overlong two-byte forms. Bytes above 0xF4 are excluded because
  // they would start code points past U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
  else return 0;
  // A sequence cut off by the end of the text is invalid.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    // Each continuation byte must have the form 10xxxxxx and adds six payload bits to cp.
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // This rejects overlong three- and four-byte forms, UTF-16 surrogates and values above U+10FFFF.
  // For example, E0 80 80 decodes to 0, which is below 0x800, so the result is 0.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

void writeOptionalText(std::string& out, const std::optional<std::string>& v) {
  // An absent optional becomes the literal null, while present empty text becomes "". The two stay
  // distinct on the wire.
  out += v ? QuoteJSON(*v) : "null";
}

void writeMonitoring(std::string& out, const MonitoringInfo& m) {
  out += "{\"isLocal\":";
  out += m.IsLocal ? "true" : "false";
  out += ",\"reuseCredentials\":";
  out += m.ReuseCredentials ? "true" : "false";
  out += ",\"monitoringDatabaseName\":" + QuoteJSON(m.MonitoringDatabaseName);
  out += ",\"monitoringClusterName\":";
  writeOptionalText(out, m.MonitoringClusterName);
  out += ",\"port\":";
  out += m.Port ? std::to_string(*m.Port) : "null";
  out += ",\"hostname\":";
  writeOptionalText(out, m.Hostname);
  out += ",\"username\":";
  writeOptionalText(out, m.Username);
  out += ",\"password\":";
  writeOptionalText(out, m.Password);
  out += '}';
}

// Keys follow the struct's field order. The two SAML texts are never written. Monitoring is the
// literal null when absent.
void writeCluster(std::string& out, const ClusterInfo& c) {
  out += "{\"id\":" + QuoteJSON(c.ID);
  out += ",\"name\":" + QuoteJSON(c.Name);
  out += ",\"description\":" + QuoteJSON(c.Description);
  out += ",\"hostname\":" + QuoteJSON(c.Hostname);
  out += ",\"port\":" + std::to_string(c.Port);
  out += ",\"profile\":" + QuoteJSON(c.Profile);
  out += ",\"websocket\":";
  out += c.WebSocket ? "true" : "false";
  out += ",\"websocketSSL\":";
  out += c.WebSocketSSL ? "true" : "false";
  out += ",\"kerberosAutoLogin\":";
  out += c.KerberosAutoLogin ? "true" : "false";
  out += ",\"monitoring\":";
  if (c.Monitoring) {
    writeMonitoring(out, *c.Monitoring);
  } else {
    out += "null";
  }
  out += ",\"samlEnabled\":";
  out += c.SAMLEnabled ? "true" : "false";
  out += '}';
}

}  // namespace

std::string QuoteJSON(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // This is only a lower bound, since escapes lengthen the output.
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8SequenceLength(s, i);
      if (n == 0) {
        out += "\\ufffd";  // not UTF-8: replaced, as a JSON text must be valid UTF-8
        ++i;
        continue;
      }
      // U+2028 and U+2029 end a line inside a script element, so they are escaped like "<".
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        // The third byte is A8 for U+2028 and A9 for U+2029, so its low bit picks the escape.
        out += (s[i + 2] & 1) ? "\\u2029" : "\\u2028";
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string ToJSON(const ClusterInfo& c) {
  std::string out;
  writeCluster(out, c);
  return out;
}

// An empty list gives "[]".
std::string ToJSON(const std::vector<ClusterInfo>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    writeCluster(out, list[i]);
  }
  out += ']';
  return out;
}

namespace {

namespace json = boost::json;

// All three numeric kinds are reported as "number", matching the wording of the decode error
// messages.
const char* kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

// Numbers are shown with their value. For example, 5 given for "name" gives "json: cannot
// unmarshal number 5 into field ClusterInfo.name of type string".
Error typeError(const json::value& v, std::string_view record, std::string_view key, std::string_view type) {
  std::string shown = kindName(v);
  if (v.is_int64()) shown += " " + std::to_string(v.get_int64());
  if (v.is_uint64()) shown += " " + std::to_string(v.get_uint64());
  if (v.is_double()) shown += fmt::format(" {}", v.get_double());
  return Error::New(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", shown, record, key, type));
}

// One field of a record: its JSON key and how a non-null value is stored.
template <class R>
struct FieldDecoder {
  std::string_view key;
  // Called only for non-null values; nulls go to decodeObject's setNull instead.
  std::function<Result<void>(R&, const json::value&)> set;
};

template <class R>
Result<void> setText(const json::value& v, std::string_view record, std::string_view key, std::string& out) {
  if (!v.is_string()) return typeError(v, record, key, "string");
  out = std::string(v.get_string());
  return {};
}
Result<void> setBool(const json::value& v, std::string_view record, std::string_view key, bool& out) {
  if (!v.is_bool()) return typeError(v, record, key, "bool");
  out = v.get_bool();
  return {};
}
// Only the int64 kind is accepted. A double such as 443.0 or 1.5, or a value above the int64 range
// (parsed as uint64), is a type error.
Result<void> setInt(const json::value& v, std::string_view record, std::string_view key, std::int64_t& out) {
  if (v.is_int64()) {
    out = v.get_int64();
    return {};
  }
  return typeError(v, record, key, "int");
}

// Only ASCII letters are folded; bytes of 0x80 and above must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Decodes obj into rec: for each member, the field whose key is equal, else the first whose key is
// equal without regard to case. A null leaves a plain field alone. Later members overwrite earlier
// ones; the first type error is reported after the rest has been decoded.
template <class R, std::size_t N>
Result<void> decodeObject(const json::object& obj, R& rec, const std::array<FieldDecoder<R>, N>& fields,
                          const std::function<bool(R&, std::string_view key)>& setNull) {
  // Only the first error is kept. Decoding of later members goes on regardless.
  std::optional<Error> first;
  for (const auto& member : obj) {
    const std::string_view key = member.key();
    const FieldDecoder<R>* match = nullptr;
    // The exact pass runs first, so an exact key beats a case-folded one. In the folded pass, the
    // earliest entry in the fields array wins.
    for (const auto& f : fields) {
      if (f.key == key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const auto& f : fields) {
        if (equalFold(f.key, key)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    // setNull receives the field's own key, not the JSON spelling, so "HOSTNAME": null still
    // clears Hostname.
    if (member.value().is_null()) {
      setNull(rec, match->key);
      continue;
    }
    auto done = match->set(rec, member.value());
    if (!done && !first) first = done.error();
  }
  if (first) return *first;
  return {};
}

Result<void> decodeMonitoring(const json::value& v, MonitoringInfo& m) {
  constexpr std::string_view rec = "MonitoringInfo";
  if (!v.is_object()) return typeError(v, "ClusterInfo", "monitoring", "MonitoringInfo");
  using F = FieldDecoder<MonitoringInfo>;
  // The text is decoded into a temporary first, so a type error leaves the optional as it was.
  const auto optText = [rec](std::string_view key, std::optional<std::string> MonitoringInfo::*field) {
    return F{key, [rec, key, field](MonitoringInfo& r, const json::value& x) -> Result<void> {
               std::string s;
               if (auto ok = setText<MonitoringInfo>(x, rec, key, s); !ok) return ok;
               r.*field = std::move(s);
               return {};
             }};
  };
  // This is built once, on first call. Every captured key and rec is a view of a string literal,
  // so the views stay valid for the life of the static array.
  static const std::array<F, 8> fields = {
      F{"isLocal", [rec](MonitoringInfo& r, const json::value& x) { return setBool(x, rec, "isLocal", r.IsLocal); }},
      F{"reuseCredentials",
        [rec](MonitoringInfo& r, const json::value& x) {
          return setBool(x, rec, "reuseCredentials", r.ReuseCredentials);
        }},
      F{"monitoringDatabaseName",
        [rec](MonitoringInfo& r, const json::value& x) {
          return setText<MonitoringInfo>(x, rec, "monitoringDatabaseName", r.MonitoringDatabaseName);
        }},
      optText("monitoringClusterName", &MonitoringInfo::MonitoringClusterName),
      F{"port",
        [rec](MonitoringInfo& r, const json::value& x) -> Result<void> {
          // This is read into a temporary so a non-integer port leaves Port unchanged.
          std::int64_t p = 0;
          if (auto ok = setInt(x, rec, "port", p); !ok) return ok;
          r.Port = p;
          return {};
        }},
      optText("hostname", &MonitoringInfo::Hostname),
      optText("username", &MonitoringInfo::Username),
      optText("password", &MonitoringInfo::Password),
  };
  // Null clears only the optional members. For isLocal, reuseCredentials and
  // monitoringDatabaseName, a null keeps the current value. The bool returned is ignored by
  // decodeObject.
  return decodeObject<MonitoringInfo>(v.get_object(), m, fields, [](MonitoringInfo& r, std::string_view key) {
    if (key == "monitoringClusterName") r.MonitoringClusterName.reset();
    if (key == "port") r.Port.reset();
    if (key == "hostname") r.Hostname.reset();
    if (key == "username") r.Username.reset();
    if (key == "password") r.Password.reset();
    return true;
  });
}

Result<void> decodeCluster(const json::object& obj, ClusterInfo& c) {
  constexpr std::string_view rec = "ClusterInfo";
  using F = FieldDecoder<ClusterInfo>;
  const auto text = [rec](std::string_view key, std::string ClusterInfo::*field) {
    return F{key, [rec, key, field](ClusterInfo& r, const json::value& x) {
               return setText<ClusterInfo>(x, rec, key, r.*field);
             }};
  };
  const auto flag = [rec](std::string_view key, bool ClusterInfo::*field) {
    return F{key, [rec, key, field](ClusterInfo& r, const json::value& x) { return setBool(x, rec, key, r.*field); }};
  };
  // The two SAML texts have no JSON key on purpose: a browser can neither read nor set them.
  static const std::array<F, 11> fields = {
      text("id", &ClusterInfo::ID),
      text("name", &ClusterInfo::Name),
      text("description", &ClusterInfo::Description),
      text("hostname", &ClusterInfo::Hostname),
      F{"port", [rec](ClusterInfo& r, const json::value& x) { return setInt(x, rec, "port", r.Port); }},
      text("profile", &ClusterInfo::Profile),
      flag("websocket", &ClusterInfo::WebSocket),
      flag("websocketSSL", &ClusterInfo::WebSocketSSL),
      flag("kerberosAutoLogin", &ClusterInfo::KerberosAutoLogin),
      F{"monitoring",
        [](ClusterInfo& r, const json::value& x) -> Result<void> {
          // Decoding starts from any Monitoring already set. So
          // {"monitoring":{"port":1},"Monitoring":{"hostname":"h"}} keeps both port and hostname.
          MonitoringInfo m = r.Monitoring.value_or(MonitoringInfo{});
          auto done = decodeMonitoring(x, m);
          // Monitoring is stored whenever the value is an object, even if one of its fields
          // failed, so the fields that did decode are kept. A non-object leaves Monitoring
          // untouched.
          if (x.is_object()) r.Monitoring = std::move(m);
          return done;
        }},
      flag("samlEnabled", &ClusterInfo::SAMLEnabled),
  };
  // Only monitoring is cleared by null. Every other field keeps its value.
  return decodeObject<ClusterInfo>(obj, c, fields, [](ClusterInfo& r, std::string_view key) {
    if (key == "monitoring") r.Monitoring.reset();
    return true;
  });
}

}  // namespace

// Only the four JSON whitespace characters are skipped. An empty or all-blank body gives "EOF".
Result<ClusterInfo> ClusterInfoFromJSON(std::string_view body) {
  const auto isSpace = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; };
  std::size_t start = 0;
  while (start < body.size() && isSpace(body[start])) ++start;
  if (start == body.size()) return Error::New("EOF");

  json::stream_parser parser;
  boost::system::error_code ec;
  // write_some stops once one complete value is parsed, so any bytes after it are never examined.
  parser.write_some(body.data() + start, body.size() - start, ec);
  if (!ec && !parser.done()) parser.finish(ec);
  // Truncated input such as {"id": ends up here as "unexpected EOF" rather than as a syntax error.
  if (ec == json::error::incomplete || (!ec && !parser.done())) return Error::New("unexpected EOF");
  if (ec) return Error::New("invalid JSON: " + ec.message());
  json::value v = parser.release();

  ClusterInfo c;
  // A top-level null gives a default record without error. Validate is not called here, so that
  // record would still fail its ID check.
  if (v.is_null()) return c;
  // For example, a body of [] gives "json: cannot unmarshal array into a cluster record".
  if (!v.is_object()) return Error::New(fmt::format("json: cannot unmarshal {} into a cluster record", kindName(v)));
  // Any field error fails the whole decode, and the partly filled record is dropped.
  if (auto done = decodeCluster(v.get_object(), c); !done) return done.error();
  return c;
}

}  // namespace lumora::config
