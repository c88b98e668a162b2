// The HCL reader: syntax accepted, the tree it gives, positioned errors, the JSON form, hostile input.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "util/hcl/reader.hpp"

namespace lumora::util::hcl {
namespace {

// A compact text of a tree: objects {k=v,...}, block labels as k["l"], lists [..], strings quoted.
std::string dump(const Value& v) {
  // Numbers are tagged "i" or "f". Integers print their parsed value, so 0x1F shows as i31. Floats
  // print the kept source text, so 1.25E-2 keeps its spelling, and an integer too large for 64
  // bits appears as f followed by its digits.
  switch (v.Type) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.Bool ? "true" : "false";
    case Kind::Number: return v.IsInt ? "i" + std::to_string(v.Int) : "f" + v.Text;
    case Kind::String: return "\"" + v.Text + "\"";
    case Kind::List: {
      std::string out = "[";
      // Separators go only between items, so an empty list dumps as "[]".
      for (std::size_t i = 0; i < v.List.size(); ++i) out += (i ? "," : "") + dump(v.List[i]);
      return out + "]";
    }
    case Kind::Object: {
      std::string out = "{";
      for (std::size_t i = 0; i < v.Members.size(); ++i) {
        const auto& m = v.Members[i];
        out += (i ? "," : "") + m.Key;
        // Block labels follow the key in order, so res "t" "n" {} dumps as res["t"]["n"]={}.
        for (const auto& l : m.Labels) out += "[\"" + l + "\"]";
        out += "=" + dump(m.Val);
      }
      return out + "}";
    }
  }
  // Reached only if Type holds a value outside the listed kinds, since every case returns.
  return "?";
}

std::string parsed(std::string_view text) {
  auto v = Parse(text);
  // The "error: " prefix lets one expected string stand for either a tree or a failure.
  return v ? dump(*v) : "error: " + v.error().Message();
}

TEST(HclParse, AcceptsWhatAdministratorsWrite) {
  struct Case { const char* text; const char* want; };
  const Case cases[] = {
      {"", "{}"},
      {"  \n\t\n", "{}"},
      {"a = 1", "{a=i1}"},
      {"a = 1\nb = \"x\"\nc = true\nd = false", "{a=i1,b=\"x\",c=true,d=false}"},
      {"port: 9000", "{port=i9000}"},
      {"n = -12", "{n=i-12}"},
      {"n = 1.5", "{n=f1.5}"},
      {"n = -2e3", "{n=f-2e3}"},
      {"n = 1.25E-2", "{n=f1.25E-2}"},
      {"n = 0x1F", "{n=i31}"},
      {"n = 99999999999999999999", "{n=f99999999999999999999}"},
      {"# hash comment\na = 1 # trailing\n", "{a=i1}"},
      {"// slash comment\na = 1 // trailing", "{a=i1}"},
      {"/* block\ncomment */ a = /* inline */ 1", "{a=i1}"},
      {R"(s = "q\"b\\n\nt\tr\r")", "{s=\"q\"b\\n\nt\tr\r\"}"},
      {R"(s = "\u00e9\U0001F600")", "{s=\"\xc3\xa9\xf0\x9f\x98\x80\"}"},
      {R"(s = "${var.x}")", "{s=\"${var.x}\"}"},
      {"l = []", "{l=[]}"},
      {"l = [\"a\", \"b\",]", "{l=[\"a\",\"b\"]}"},
      {"l = [\n  1,\n  # c\n  2\n]", "{l=[i1,i2]}"},
      {"l = [[1], {a = 2}]", "{l=[[i1],{a=i2}]}"},
      {"o = { a = 1, b = 2 }", "{o={a=i1,b=i2}}"},
      {"o = {\n a = 1\n b: \"x\"\n}", "{o={a=i1,b=\"x\"}}"},
      {"b {\n x = 1\n}", "{b={x=i1}}"},
      {"b {}", "{b={}}"},
      {"cluster \"a\" {\n x = 1\n}\ncluster \"b\" { x = 2 }", "{cluster[\"a\"]={x=i1},cluster[\"b\"]={x=i2}}"},
      {"res \"t\" \"n\" { }", "{res[\"t\"][\"n\"]={}}"},
      {"res t n { }", "{res[\"t\"][\"n\"]={}}"},
      {"\"quoted key\" = 1", "{quoted key=i1}"},
      {"a-b.c_d = 1", "{a-b.c_d=i1}"},
      {"a = 1\na = 2", "{a=i1,a=i2}"},
      {"h = <<EOF\nline 1\n  line 2\nEOF\n", "{h=\"line 1\n  line 2\n\"}"},
      {"h = <<-EOF\n    line 1\n      line 2\n    EOF\nx = 1", "{h=\"line 1\n  line 2\n\",x=i1}"},
      {"h = <<EOF\nEOF", "{h=\"\"}"},
      {"a = 1\r\nb = 2\r\n", "{a=i1,b=i2}"},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE adds the input text to any failure, since otherwise the loop reports only the
    // line of the expectation.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsed(c.text), c.want);
  }
}

// A JSON object gives the same tree shape as HCL, but JSON refuses what HCL allows: trailing
// commas, comments and missing commas. It also accepts "\/" and surrogate-pair escapes. Error
// positions point at the offending token, e.g. 1:9 is the "}" after "1,".
TEST(HclParse, ReadsTheJsonForm) {
  struct Case { const char* text; const char* want; };
  const Case cases[] = {
      {"{}", "{}"},
      {"  {\"port\": 9000, \"host\": \"h\", \"on\": true, \"x\": null}", "{port=i9000,host=\"h\",on=true,x=null}"},
      {R"({"TLSVersions": ["TLSv1.2", "TLSv1.3"]})", "{TLSVersions=[\"TLSv1.2\",\"TLSv1.3\"]}"},
      {R"({"f": -1.5e2, "o": {"a": [1, {"b": 2}]}})", "{f=f-1.5e2,o={a=[i1,{b=i2}]}}"},
      {R"({"s": "a\"b\\c\/d\u00e9\ud83d\ude00"})", "{s=\"a\"b\\c/d\xc3\xa9\xf0\x9f\x98\x80\"}"},
      {"{\"a\": 1,}", "error: At 1:9: expected a quoted key, got \"}\""},
      {"{\"a\": [1,]}", "error: At 1:10: unexpected \"]\" after \",\""},
      {"{\"a\" 1}", "error: At 1:6: expected \":\" after the key, got \"1\""},
      {"{\"a\": 1} x", "error: At 1:10: unexpected text after the JSON object"},
      {"{\n  \"a\": 1\n  \"b\": 2\n}", "error: At 3:3: expected \",\" or \"}\" in the object, got \"\"\""},
      {"{\"a\": # no comments\n 1}", "error: At 1:7: expected a value, got \"#\""},
      {"{\"a\": nope}", "error: At 1:7: unknown value \"nope\""},
      {"{\"a\": \"\\x\"}", "error: At 1:8: unknown escape \"\\x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsed(c.text), c.want);
  }
}

TEST(HclParse, NamesTheLineAndColumnOfAnError) {
  struct Case { const char* text; const char* want; };
  const Case cases[] = {
      {"a = ", "At 1:5: expected a value, got the end of the text"},
      {"a = 1\nb = \n", "At 3:1: expected a value, got the end of the text"},
      {"a = 1\n  b 1", "At 2:5: expected \"=\" or \"{\" after key \"b\", got \"1\""},
      {"a = \"open\nb = 1", "At 1:5: string not terminated"},
      {"a = \"bad \\q\"", "At 1:10: unknown escape \"\\q\""},
      {"a = \"\\u12\"", "At 1:6: escape needs 4 hexadecimal digits"},
      {"a = \"\\ud800\"", "At 1:6: escape is not a valid character"},
      {"a = [1 2]", "At 1:8: expected \",\" or \"]\" in the list, got \"2\""},
      {"a = [1,", "At 1:5: list not terminated: expected \"]\""},
      {"b {\n x = 1\n", "At 3:1: expected \"}\" to close the object, got the end of the text"},
      {"}", "At 1:1: unexpected \"}\""},
      {"x \"l\" = 1", "At 1:7: expected \"{\" after the block's labels"},
      {"/* open", "At 1:1: comment not terminated"},
      {"h = <<EOF\nno end\n", "At 1:5: heredoc not terminated: no line \"EOF\""},
      {"h = <<\n", "At 1:5: expected a word after \"<<\""},
      {"n = 1.", "At 1:7: expected digits after \".\""},
      {"n = 1e", "At 1:7: expected digits in the exponent"},
      {"n = 12abc", "At 1:5: invalid number"},
      {"v = maybe", "At 1:5: unknown value \"maybe\""},
      {"= 1", "At 1:1: expected a key, got \"=\""},
      {"a = 1\n\x01", "At 2:1: expected a key, got byte 0x01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = Parse(c.text);
    // The "parsed: " prefix means an input that wrongly succeeds shows its tree instead of
    // matching an error text.
    EXPECT_EQ(got ? "parsed: " + dump(*got) : got.error().Message(), c.want);
  }
}

// Each case nests 100000 lists or objects. The parser must stop with the depth-limit error rather
// than recurse until the stack runs out.
TEST(HclParse, RefusesHostileNestingWithoutCrashing) {
  struct Case { const char* first; const char* next; };
  const Case cases[] = {{"a = [", "["}, {"{", "\"a\": {"}, {"{\"a\": ", "["}, {"a {", "a {"}, {"a = {", "b = {"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next);
    std::string text = c.first;
    for (int i = 0; i < 100000; ++i) text += c.next;
    auto got = Parse(text);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message().find("nesting deeper than 1000 levels"), std::string::npos)
        << got.error().Message();
  }
  // A block with 5000 labels must also be refused; only the failure is checked, not its message.
  std::string labels = "a";
  for (int i = 0; i < 5000; ++i) labels += " \"l\"";
  EXPECT_FALSE(Parse(labels + " {}"));

  // 500 levels, half the limit, must still parse, so the limit is not hit too early.
  std::string deepOk = "a = ";
  for (int i = 0; i < 500; ++i) deepOk += "[";
  for (int i = 0; i < 500; ++i) deepOk += "]";
  EXPECT_TRUE(Parse(deepOk));
}

TEST(HclParse, KeepsPositionsOfValuesForDecoders) {
  auto doc = Parse("a = 1\n  b = \"x\"\n");
  ASSERT_TRUE(doc);
  // Find ignores case, so "B" finds key b. Column 7 is where "x" starts: two spaces plus "b = "
  // make six bytes before it.
  const Value* b = doc->Find("B");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Pos.Line, 2);
  EXPECT_EQ(b->Pos.Column, 7);
  // Typed reads report the value's own position.
  EXPECT_EQ(AsInt(*b).error().Message(), "At 2:7: expected an integer, got a string");
}

TEST(HclFind, MatchesKeysWithoutRegardToCaseAndTheLastWins) {
  // Two keys differing only in case: Find returns the later one, so the value read is true.
  auto doc = Parse("EnableHTTP2 = false\nenablehttp2 = true\nport = 1");
  ASSERT_TRUE(doc);
  ASSERT_NE(doc->Find("ENABLEHTTP2"), nullptr);
  EXPECT_TRUE(doc->Find("ENABLEHTTP2")->Bool);
  EXPECT_EQ(doc->Find("missing"), nullptr);
  // Find on a non-object returns nullptr instead of failing.
  EXPECT_EQ(doc->Find("port")->Find("x"), nullptr);  // not an object
}

TEST(HclTypedReads, AreStrictAndSayWhatWasFound) {
  auto doc = Parse(
      "s = \"x\"\ni = 42\nf = 1.5\nb = true\nl = [\"a\", \"b\"]\nbad = [\"a\", 1]\nbig = 1e400\n"
      "huge = 9223372036854775808");
  ASSERT_TRUE(doc);
  // Turns a typed result into a single string: the error message, the value through fmt, or
  // string-list items each followed by ";".
  auto text = [](auto r) -> std::string {
    if (!r) return r.error().Message();
    if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, std::vector<std::string>>) {
      std::string out;
      for (auto& s : *r) out += s + ";";
      return out;
    } else {
      return fmt::format("{}", *r);
    }
  };
  const Value& d = *doc;
  EXPECT_EQ(text(AsString(*d.Find("s"))), "x");
  EXPECT_EQ(text(AsString(*d.Find("i"))), "At 2:5: expected a string, got a number");
  EXPECT_EQ(text(AsInt(*d.Find("i"))), "42");
  EXPECT_EQ(text(AsInt(*d.Find("f"))), "At 3:5: expected an integer, got 1.5");
  EXPECT_EQ(text(AsInt(*d.Find("s"))), "At 1:5: expected an integer, got a string");
  // 9223372036854775808 is one past the int64 maximum, so it parses as a float, and AsInt refuses
  // it rather than wrap. Column 8 follows "huge = ".
  EXPECT_EQ(text(AsInt(*d.Find("huge"))), "At 8:8: expected an integer, got 9223372036854775808");
  // AsFloat accepts an integer; 1e400 lies beyond double range and reads as inf.
  EXPECT_EQ(text(AsFloat(*d.Find("i"))), "42");
  EXPECT_EQ(text(AsFloat(*d.Find("f"))), "1.5");
  EXPECT_EQ(text(AsFloat(*d.Find("big"))), "inf");
  EXPECT_EQ(text(AsBool(*d.Find("b"))), "true");
  EXPECT_EQ(text(AsBool(*d.Find("s"))), "At 1:5: expected a boolean, got a string");
  EXPECT_EQ(text(AsStringList(*d.Find("l"))), "a;b;");
  EXPECT_EQ(text(AsStringList(*d.Find("bad"))), "At 6:13: expected a string, got a number");
  EXPECT_EQ(text(AsStringList(*d.Find("s"))), "At 1:5: expected a list of strings, got a string");
}

// Blocks collects the entries named by a key, matched without regard to case ("Cluster" counts),
// each with its labels and a pointer to its body. These can come from HCL labelled blocks, from
// JSON objects keyed by label or lists of such objects, or from a plain object assignment. A label
// count that does not match, or a non-block value, is an error at that value.
TEST(HclBlocks, ReadsLabelledBlocksFromHclAndJsonAlike) {
  struct Case { const char* text; std::size_t labels; const char* want; };
  const Case cases[] = {
      {"cluster \"a\" { port = 1 }\nother = 1\nCluster \"b\" { port = 2 }", 1, "a:{port=i1} b:{port=i2} "},
      {"", 1, ""},
      {R"({"cluster": {"a": {"port": 1}, "b": {"port": 2}}})", 1, "a:{port=i1} b:{port=i2} "},
      {R"({"cluster": [{"a": {"port": 1}}, {"b": {"port": 2}}]})", 1, "a:{port=i1} b:{port=i2} "},
      {"cluster = { a = { port = 1 } }", 1, "a:{port=i1} "},
      {"monitoring { isLocal = true }", 0, ":{isLocal=true} "},
      {R"({"monitoring": [{"isLocal": true}]})", 0, ":{isLocal=true} "},
      {"r \"t\" \"n\" {}\nr \"t\" { m {} }", 2, "t,n:{} t,m:{} "},
      {"cluster \"a\" \"b\" {}", 1, "At 1:1: block has 2 labels, expected 1"},
      {"cluster = 1", 1, "At 1:11: expected a block, got a number"},
      {"cluster \"a\" {}\ncluster = [1]", 1, "At 2:12: expected a block, got a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = Parse(c.text);
    ASSERT_TRUE(doc) << doc.error().Message();
    auto blocks = Blocks(*doc, "cluster", c.labels);
    // The labels column also picks the block name: 0 reads "monitoring" and 2 reads "r", replacing
    // the "cluster" result. In the second case, r "t" { m {} } gives labels t,m, taking the second
    // label from the nested block.
    if (c.labels == 0) blocks = Blocks(*doc, "monitoring", 0);
    if (c.labels == 2) blocks = Blocks(*doc, "r", 2);
    std::string got;
    if (!blocks) {
      got = blocks.error().Message();
    } else {
      for (const auto& b : *blocks) {
        for (std::size_t i = 0; i < b.Labels.size(); ++i) got += (i ? "," : "") + b.Labels[i];
        got += ":" + dump(*b.Body) + " ";
      }
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace lumora::util::hcl
