/*
 * Checks the output renderers. MarshalJSON must give two-space indented text for boost::json and
 * nlohmann values, and fail on data JSON cannot hold. The error result renders per format, and
 * DisplayWidth counts terminal columns. The table formatter must draw ASCII borders from those
 * column counts. A helper folds success and failure into one string, so every case compares with
 * one expected text.
 */
#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <cmath>
#include <nlohmann/json.hpp>

#include "io/output/errors.hpp"
#include "io/output/json.hpp"
#include "io/output/table.hpp"

namespace lumora::io::output {
namespace {

// Returns the rendering, or "error: " followed by the message.
std::string formatted(Formatter& f, Format format) {
  auto got = f.Format(format);
  return got ? *got : "error: " + got.error().Message();
}

TEST(MarshalJSON, IndentsTwoSpacesAndEndsWithALineFeed) {
  struct Case {
    boost::json::value in;
    std::string want;
  };
  // Keys keep insertion order ("b" before "a"), and empty containers stay on one line as {} and
  // []. Strings are escaped, and every result ends with one line feed.
  const Case cases[] = {
      {boost::json::value{{"message", "boom"}}, "{\n  \"message\": \"boom\"\n}\n"},
      {boost::json::value{{"b", 1}, {"a", boost::json::array{true, nullptr}}},
       "{\n  \"b\": 1,\n  \"a\": [\n    true,\n    null\n  ]\n}\n"},
      {boost::json::object{}, "{}\n"},
      {boost::json::value{{"list", boost::json::array{}}, {"o", boost::json::object{}}},
       "{\n  \"list\": [],\n  \"o\": {}\n}\n"},
      {boost::json::value("q\"\n"), "\"q\\\"\\n\"\n"},
      {boost::json::value{{"n", 1.5}, {"i", -3}, {"u", 7u}}, "{\n  \"n\": 1.5,\n  \"i\": -3,\n  \"u\": 7\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = MarshalJSON(c.in);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
}

struct Version {
  std::string Name;
  int Major;
};
// Found by argument-dependent lookup, this gives MarshalJSON a conversion for Version;
// ordered_json keeps "name" ahead of "major".
void to_json(nlohmann::ordered_json& j, const Version& v) { j = {{"name", v.Name}, {"major", v.Major}}; }

TEST(MarshalJSON, TakesRecordsWithAJSONConversion) {
  auto got = MarshalJSON(Version{"x", 2});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "{\n  \"name\": \"x\",\n  \"major\": 2\n}\n");

  // Invalid UTF-8 and NaN cannot be written as JSON, so MarshalJSON returns an error instead of
  // text.
  EXPECT_FALSE(MarshalJSON(nlohmann::json(std::string("\xff"))));
  EXPECT_FALSE(MarshalJSON(boost::json::value{{"x", std::nan("")}}));
}

TEST(ErrorResult, RendersPerFormat) {
  Error e("it broke");
  // The error renders in pretty (with ✘ and a line feed) and in JSON (an object with "message");
  // quiet and verbose JSON are unsupported.
  EXPECT_EQ(formatted(e, PrettyFormat), "✘ it broke\n");
  EXPECT_EQ(formatted(e, JSONFormat), "{\n  \"message\": \"it broke\"\n}\n");
  EXPECT_EQ(formatted(e, QuietFormat), "error: Unsupported Format");
  EXPECT_TRUE(e.Format(VerboseJSONFormat).error().Is(ErrUnsupportedFormat));
  // Built from a lumora::Error, it takes that error's message.
  EXPECT_EQ(Error(lumora::Error::New("wrapped")).Message, "wrapped");
}

TEST(DisplayWidth, CountsTerminalColumns) {
  struct Case {
    const char* text;
    std::size_t want;
  };
  // East Asian wide and fullwidth characters and the emoji take two columns, ANSI colour sequences
  // and the combining mark take none, and every byte outside a valid character counts one. So "😀x"
  // gives 2+1=3.
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"日本語", 6},
      {"한글", 4},
      {"ＡＢ", 4},
      {"😀x", 3},
      {"\x1b[31mred\x1b[0m", 3},
      {"\x1b[1;32m✓\x1b[0m ok", 4},
      {"e\xcc\x81", 1},        // e and a combining acute accent
      {"\xff\xfe", 2},         // invalid bytes: one each
      {"\xe6\x97", 2},         // a cut-off character
      {"\xc0\xaf", 2},         // an overlong form
      {"é", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DisplayWidth(c.text), c.want);
  }
}

TEST(TableFormatter, RendersRowsWithAsciiBorders) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> rows;
    std::string want;
  };
  // A column is as wide as its widest cell in display columns, plus one space on each side. For
  // example, "Version" at 7 columns gives 9 dashes. Short rows get blank cells, and a line feed in
  // a cell continues it on the next table line with the other columns blank. Colour codes add no
  // width, and long cells are never wrapped.
  const Case cases[] = {
      {"one row", {{"a", "bc"}}, "+---+----+\n| a | bc |\n+---+----+\n"},
      {"left aligned",
       {{"Version", "1.2"}, {"Commit", "abcdef"}},
       "+---------+--------+\n"
       "| Version | 1.2    |\n"
       "| Commit  | abcdef |\n"
       "+---------+--------+\n"},
      {"wide characters", {{"日本", "x"}, {"a", "y"}}, "+------+---+\n| 日本 | x |\n| a    | y |\n+------+---+\n"},
      {"colour codes", {{"\x1b[32mok\x1b[0m"}, {"abc"}}, "+-----+\n| \x1b[32mok\x1b[0m  |\n| abc |\n+-----+\n"},
      {"multi-line cell",
       {{"k", "line1\nl2"}, {"k2", "v"}},
       "+----+-------+\n"
       "| k  | line1 |\n"
       "|    | l2    |\n"
       "| k2 | v     |\n"
       "+----+-------+\n"},
      {"short row", {{"a", "b"}, {"c"}}, "+---+---+\n| a | b |\n| c |   |\n+---+---+\n"},
      {"no wrapping", {{std::string(120, 'w')}}, "+" + std::string(122, '-') + "+\n| " + std::string(120, 'w') + " |\n+" +
                                                   std::string(122, '-') + "+\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableFormatter t;
    for (const auto& row : c.rows) t.Append(row);
    EXPECT_EQ(formatted(t, PrettyFormat), c.want);
  }
}

TEST(TableFormatter, EmptyTableFailsInEveryFormatAndOthersAreUnsupported) {
  // An empty table fails with ErrEmptyTable in every format, pretty included, before the format is
  // considered.
  for (Format f : {JSONFormat, VerboseJSONFormat, PrettyFormat, QuietFormat}) {
    SCOPED_TRACE(f);
    TableFormatter empty;
    auto got = empty.Format(f);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrEmptyTable));
    EXPECT_EQ(got.error().Message(), "Failed to render empty table");
  }
  // A non-empty table renders only in pretty; every other format is unsupported.
  for (Format f : {JSONFormat, VerboseJSONFormat, QuietFormat}) {
    SCOPED_TRACE(f);
    TableFormatter t;
    t.Append({"a"});
    auto got = t.Format(f);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrUnsupportedFormat));
    EXPECT_EQ(got.error().Message(), "Unsupported Format");
  }
}

}  // namespace
}  // namespace lumora::io::output
