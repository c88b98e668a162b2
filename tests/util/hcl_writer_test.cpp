// The HCL writer: byte-exact layouts, escaping, and round trips through the reader.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "util/hcl/reader.hpp"
#include "util/hcl/writer.hpp"

namespace lumora::util::hcl {
namespace {

// Builds one labelled "cluster" block whose eight entries have keys of different lengths, so the
// expected text checks "=" alignment. The two flags append the optional "monitoring" and
// "samlConfig" child blocks after the entries, and the layout sets each off with a blank line.
void addCluster(Body& root, const std::string& id, bool monitoring, bool saml) {
  Body& c = root.AddBlock("cluster", id);
  c.AddString("name", "Prod");
  c.AddString("description", "");
  c.AddString("hostname", "db.example.com");
  c.AddInt("port", 3306);
  c.AddString("profile", "DEVELOPMENT");
  c.AddBool("websocket", false);
  c.AddBool("websocketSSL", false);
  c.AddBool("kerberosAutologin", true);
  if (monitoring) {
    Body& m = c.AddBlock("monitoring");
    m.AddBool("isLocal", true);
    m.AddBool("reuseCredentials", false);
    m.AddString("monitoringDatabaseName", "metrics");
  }
  if (saml) {
    Body& s = c.AddBlock("samlConfig");
    s.AddString("samlAssertionAudience", "aud");
    s.AddString("samlIdpMetadaUrl", "https://idp/meta");
  }
}

// Each case fills a fresh Body and expects byte-exact text. Within one body the "=" signs line up
// one space past the longest key. In "entries", "long_key" has eight characters, so "a" is
// followed by eight spaces. Blocks are set off from their neighbours by a blank line, and the
// output never ends with a newline.
TEST(HclRender, LaysOutBlocksAndAlignedEntries) {
  struct Case { const char* name; std::function<void(Body&)> fill; const char* want; };
  const Case cases[] = {
      {"empty", [](Body&) {}, ""},
      {"entries", [](Body& b) { b.AddInt("a", 1); b.AddString("long_key", "x"); },
       "a        = 1\nlong_key = \"x\""},
      {"scalars",
       [](Body& b) {
         // Scalars are written as bare literals: booleans as true or false, ints with their sign,
         // and floats as "0.1" and "1e+300". Lists go in brackets with ", " between items, and an
         // empty list is "[]".
         b.AddBool("t", true);
         b.AddFloat("f", 0.1);
         b.AddFloat("g", 1e300);
         b.AddInt("n", -5);
         b.AddStringList("l", {"a", "b"});
         b.AddStringList("e", {});
         b.AddIntList("i", {1, 2});
       },
       "t = true\nf = 0.1\ng = 1e+300\nn = -5\nl = [\"a\", \"b\"]\ne = []\ni = [1, 2]"},
      {"one cluster", [](Body& b) { addCluster(b, "c1", false, false); },
       "cluster \"c1\" {\n"
       "  name              = \"Prod\"\n"
       "  description       = \"\"\n"
       "  hostname          = \"db.example.com\"\n"
       "  port              = 3306\n"
       "  profile           = \"DEVELOPMENT\"\n"
       "  websocket         = false\n"
       "  websocketSSL      = false\n"
       "  kerberosAutologin = true\n"
       "}"},
      {"two clusters with nested blocks",
       [](Body& b) {
         addCluster(b, "c1", true, true);
         addCluster(b, "c2", false, false);
       },
       "cluster \"c1\" {\n"
       "  name              = \"Prod\"\n"
       "  description       = \"\"\n"
       "  hostname          = \"db.example.com\"\n"
       "  port              = 3306\n"
       "  profile           = \"DEVELOPMENT\"\n"
       "  websocket         = false\n"
       "  websocketSSL      = false\n"
       "  kerberosAutologin = true\n"
       "\n"
       "  monitoring {\n"
       "    isLocal                = true\n"
       "    reuseCredentials       = false\n"
       "    monitoringDatabaseName = \"metrics\"\n"
       "  }\n"
       "\n"
       "  samlConfig {\n"
       "    samlAssertionAudience = \"aud\"\n"
       "    samlIdpMetadaUrl      = \"https://idp/meta\"\n"
       "  }\n"
       "}\n"
       "\n"
       "cluster \"c2\" {\n"
       "  name              = \"Prod\"\n"
       "  description       = \"\"\n"
       "  hostname          = \"db.example.com\"\n"
       "  port              = 3306\n"
       "  profile           = \"DEVELOPMENT\"\n"
       "  websocket         = false\n"
       "  websocketSSL      = false\n"
       "  kerberosAutologin = true\n"
       "}"},
      {"block first, entries after, unlabelled and empty blocks",
       [](Body& b) {
         // The child block is added before the entries of the same body, so it is written first,
         // then a blank line, then the entries aligned among themselves. A labelled block with no
         // content is written on one line as empty "e" {}.
         Body& outer = b.AddBlock("outer");
         outer.AddBlock("inner").AddInt("x", 1);
         outer.AddInt("after", 2);
         outer.AddInt("b", 3);
         b.AddBlock("empty", "e");
       },
       "outer {\n  inner {\n    x = 1\n  }\n\n  after = 2\n  b     = 3\n}\n\nempty \"e\" {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Body b;
    c.fill(b);
    EXPECT_EQ(Render(b), c.want);
    Body copy = b;  // copies are deep and render the same
    EXPECT_EQ(Render(copy), c.want);
    // Every expected layout, including the empty document, must also be accepted by Parse, which
    // ties the writer's spacing to what the reader allows.
    EXPECT_TRUE(Parse(Render(b))) << "the layout reads back";
  }
}

// Render places string values between quotes exactly as given. An embedded quote therefore ends
// the string early, and the reader rejects the result. Values must go through EscapeString first,
// as the round-trip test does.
TEST(HclRender, WritesTextUnescapedSoCallersEscape) {
  Body b;
  b.AddString("raw", "a\"b");
  EXPECT_EQ(Render(b), "raw = \"a\"b\"");
  EXPECT_FALSE(Parse(Render(b)));
}

TEST(HclEscapeString, EscapesWhatWouldBreakTheQuotes) {
  struct Case { std::string in; std::string want; };
  const Case cases[] = {
      {"plain", "plain"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"line\nfeed\ttab\rcr", "line\\nfeed\\ttab\\rcr"},
      {std::string("nul\0bell\a", 9), "nul\\u0000bell\\u0007"},
      {"\x7f", "\\u007f"},
      {"${x} é", "${x} é"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeString(c.in), c.want);
  }
}

// One body holds every escaped text, each float and both int64 extremes. It is rendered and parsed
// once, and then each value must read back equal. A block label and a nested string go through the
// same escaping.
TEST(HclRoundTrip, EscapedTextAndNumbersReadBackUnchanged) {
  std::string every;
  // The loop starts at 1, so NUL is appended on its own afterwards; the string then holds all 256
  // byte values with NUL last.
  for (int ch = 1; ch < 256; ++ch) every += static_cast<char>(ch);
  every += '\0';
  const std::string texts[] = {"", "plain", "a\"b\\c", "\\\"", every, "multi\nline\r\n", "\"\"\"", "${not.interpolated}"};
  // Floats are compared for exact equality after the round trip, so rendering must keep enough
  // digits to restore each double, from the largest finite one to a tiny negative value.
  const double floats[] = {0.1, -2.5e-300, 1e300, 123456789.125, std::numeric_limits<double>::max()};
  Body b;
  for (std::size_t i = 0; i < std::size(texts); ++i) b.AddString("t" + std::to_string(i), EscapeString(texts[i]));
  for (std::size_t i = 0; i < std::size(floats); ++i) b.AddFloat("f" + std::to_string(i), floats[i]);
  b.AddInt("min", std::numeric_limits<std::int64_t>::min());
  b.AddInt("max", std::numeric_limits<std::int64_t>::max());
  b.AddBlock("cluster", EscapeString("id\"x")).AddString("name", EscapeString("n\\"));

  auto doc = Parse(Render(b));
  // ASSERT stops the test here if parsing fails, so the lookups below only run on a parsed
  // document, and the message shows the reader's error.
  ASSERT_TRUE(doc) << doc.error().Message();
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    SCOPED_TRACE(i);
    const Value* v = doc->Find("t" + std::to_string(i));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->Text, texts[i]);
  }
  for (std::size_t i = 0; i < std::size(floats); ++i) {
    EXPECT_EQ(doc->Find("f" + std::to_string(i))->Float, floats[i]);
  }
  EXPECT_EQ(*AsInt(*doc->Find("min")), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(*AsInt(*doc->Find("max")), std::numeric_limits<std::int64_t>::max());
  // The cluster label was written through EscapeString, so it must read back with its quote
  // restored, and the nested name with its single backslash.
  auto blocks = Blocks(*doc, "cluster", 1);
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 1u);
  EXPECT_EQ((*blocks)[0].Labels[0], "id\"x");
  EXPECT_EQ(*AsString(*(*blocks)[0].Body->Find("name")), "n\\");
}

}  // namespace
}  // namespace lumora::util::hcl
