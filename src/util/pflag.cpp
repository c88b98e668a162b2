// The path flag value types: checked when set, kept absolute.
#include "util/pflag.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "util/invariant.hpp"
#include "util/paths.hpp"

namespace lumora::util {

// The emptiness check comes before the filesystem check, so an empty value is refused even when
// SetFs was never called. Existence and the directory test use the text as given, so a relative
// path is checked against the working directory, and only then is it made absolute.
Result<void> PflagFilePath::Set(const std::string& text) {
  if (text.empty()) return Error::New("cannot use an empty value");
  Invariant(fs_ != nullptr, "Call to SetFs is mandatory for PflagFilePath");
  if (fs_ == nullptr) return Error::New("Call to SetFs is mandatory for PflagFilePath");
  auto st = fs_->Stat(text);
  if (!st) return st.error();
  if (st->IsDir) return Error::New("must be a path to a file");
  auto abs = AbsPath(text);
  if (!abs) return abs.error();
  path_ = *abs;
  return {};
}

// Empty bytes leave path_ as it was. A JSON number, null or object is refused with the raw bytes
// in the message. A string goes through Set, so it gets the same checks as command-line text.
Result<void> PflagFilePath::UnmarshalJSON(std::string_view bytes) {
  if (bytes.empty()) return {};
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(bytes, ec);
  if (ec) return Error::FromCode(ec);
  if (!v.is_string()) return Error::New("json: cannot unmarshal " + std::string(bytes) + " into a string");
  return Set(std::string(v.get_string()));
}

Result<std::string> PflagFilePath::ReadFile() const {
  if (fs_ == nullptr) return Error::New("Call to SetFs is mandatory for PflagFilePath");
  return fs_->ReadFile(path_);
}

Result<void> PflagAbsPath::Set(const std::string& text) {
  if (text.empty()) return Error::New("cannot use an empty value");
  auto abs = AbsPath(text);
  if (!abs) return abs.error();
  path_ = *abs;
  return {};
}

}  // namespace lumora::util
