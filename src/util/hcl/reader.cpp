// Placeholder until the parser lands.
#include "util/hcl/reader.hpp"

namespace lumora::util::hcl {

const Value* Value::Find(std::string_view) const { return nullptr; }
Result<Value> Parse(std::string_view) { return Error::New("HCL reader not implemented yet"); }
Result<std::vector<Block>> Blocks(const Value&, std::string_view, std::size_t) { return Error::New("not implemented"); }
Result<std::string> AsString(const Value&) { return Error::New("not implemented"); }
Result<std::int64_t> AsInt(const Value&) { return Error::New("not implemented"); }
Result<double> AsFloat(const Value&) { return Error::New("not implemented"); }
Result<bool> AsBool(const Value&) { return Error::New("not implemented"); }
Result<std::vector<std::string>> AsStringList(const Value&) { return Error::New("not implemented"); }
bool KeyEquals(std::string_view, std::string_view) { return false; }

}  // namespace lumora::util::hcl
