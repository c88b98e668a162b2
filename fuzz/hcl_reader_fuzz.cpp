// Fuzzes the HCL reader with arbitrary bytes: it must give a tree or an error, never crash, hang or
// overflow the stack. Whatever parses is also walked the way decoders walk it, and every string
// in it must survive EscapeString, the writer and the reader unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/hcl/reader.hpp"
#include "util/hcl/writer.hpp"

namespace hcl = lumora::util::hcl;

namespace {

void checkRoundTrip(const std::string& text) {
  hcl::Body body;
  body.AddString("k", hcl::EscapeString(text));
  body.AddBlock("b", hcl::EscapeString(text)).AddStringList("l", {hcl::EscapeString(text)});
  auto back = hcl::Parse(hcl::Render(body));
  if (!back) std::abort();
  const hcl::Value* k = back->Find("k");
  if (k == nullptr || k->Text != text) std::abort();
  auto blocks = hcl::Blocks(*back, "b", 1);
  if (!blocks || blocks->size() != 1 || (*blocks)[0].Labels[0] != text) std::abort();
}

void walk(const hcl::Value& v, int& strings) {
  (void)hcl::AsString(v);
  (void)hcl::AsInt(v);
  (void)hcl::AsFloat(v);
  (void)hcl::AsBool(v);
  (void)hcl::AsStringList(v);
  if (v.Type == hcl::Kind::String && strings++ < 4) checkRoundTrip(v.Text);
  for (const auto& e : v.List) walk(e, strings);
  for (const auto& m : v.Members) {
    (void)v.Find(m.Key);
    (void)hcl::Blocks(v, m.Key, 0);
    (void)hcl::Blocks(v, m.Key, 1);
    (void)hcl::Blocks(v, m.Key, 2);
    walk(m.Val, strings);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = hcl::Parse(text);
  if (!doc) {
    // Every error names its position.
    if (doc.error().Message().rfind("At ", 0) != 0) std::abort();
    return 0;
  }
  if (doc->Type != hcl::Kind::Object) std::abort();
  int strings = 0;
  walk(*doc, strings);
  return 0;
}
