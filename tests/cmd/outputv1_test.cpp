/*
 * Renders the Version and Env output records through the Formatter interface in each output format
 * and compares the whole text. It also checks that the quiet format fails with the
 * unsupported-format sentinel and not just any error.
 */
#include <gtest/gtest.h>

#include "io/output/errors.hpp"
#include "outputv1/env.hpp"
#include "outputv1/version.hpp"

namespace lumora::outputv1 {
namespace {

using io::output::Format;

// The rendering, or "error: <message>".
std::string render(io::output::Formatter& f, Format format) {
  // On failure only the message is kept, so each case compares a rendering or an error as one
  // plain string.
  auto got = f.Format(format);
  return got ? *got : "error: " + got.error().Message();
}

TEST(OutputRecords, RenderInEveryFormat) {
  Version full;
  full.Version = "4.1.1";
  full.CommitHash = "abc123";
  Version empty;
  Env withPath;
  withPath.TavrikLumoraConfig = "/etc/tavrik/tavrik-lumora.hcl";
  Env withoutPath;

  struct Case {
    const char* name;
    io::output::Formatter& record;
    Format format;
    std::string want;
  };
  // In JSON, Version drops its empty fields, giving "{}", while Env keeps its field as an empty
  // string. Pretty output of both keeps the labels. The Env table sizes its column to the value,
  // so an empty path leaves two spaces between the bars. Verbose JSON of Version matches plain
  // JSON.
  const Case cases[] = {
      {"version pretty", full, io::output::PrettyFormat, "Version: 4.1.1\nCommit: abc123\n"},
      {"version json", full, io::output::JSONFormat, "{\n  \"version\": \"4.1.1\",\n  \"commitHash\": \"abc123\"\n}\n"},
      {"version verbose json", full, io::output::VerboseJSONFormat,
       "{\n  \"version\": \"4.1.1\",\n  \"commitHash\": \"abc123\"\n}\n"},
      {"version quiet", full, io::output::QuietFormat, "error: Unsupported Format"},
      {"empty version json", empty, io::output::JSONFormat, "{}\n"},
      {"empty version pretty", empty, io::output::PrettyFormat, "Version: \nCommit: \n"},
      {"env pretty", withPath, io::output::PrettyFormat,
       "+--------------------+-------------------------------+\n"
       "| tavrikLumoraConfig | /etc/tavrik/tavrik-lumora.hcl |\n"
       "+--------------------+-------------------------------+\n"},
      {"env pretty without file", withoutPath, io::output::PrettyFormat,
       "+--------------------+--+\n| tavrikLumoraConfig |  |\n+--------------------+--+\n"},
      {"env json", withPath, io::output::JSONFormat,
       "{\n  \"tavrikLumoraConfig\": \"/etc/tavrik/tavrik-lumora.hcl\"\n}\n"},
      {"env json without file", withoutPath, io::output::JSONFormat, "{\n  \"tavrikLumoraConfig\": \"\"\n}\n"},
      {"env quiet", withPath, io::output::QuietFormat, "error: Unsupported Format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(c.record, c.format), c.want);
  }
}

TEST(OutputRecords, QuietFormatIsTheUnsupportedSentinel) {
  Version v;
  auto got = v.Format(io::output::QuietFormat);
  ASSERT_FALSE(got);
  // Matches the sentinel itself rather than the message text.
  EXPECT_TRUE(got.error().Is(io::output::ErrUnsupportedFormat));
}

}  // namespace
}  // namespace lumora::outputv1
