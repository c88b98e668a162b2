/*
 * Checks how the io Manager logs, masks hidden strings, prints per output format, reports write
 * failures, stays whole under concurrent use, tees into a log file and follows terminal state.
 * Each test drives a Manager whose out and log writers are in memory, then compares the captured
 * text with exact strings or regexes. Nothing reaches the log until SetVerbosity picks a level.
 * The format chosen with SetFormat decides whether print calls write to out or become silly log
 * lines. The format also decides which rendering Output asks a result for.
 */
#include "io/manager.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "io/output/errors.hpp"
#include "io/output/table.hpp"
#include "util/mem_fs.hpp"

namespace lumora::io {
namespace {

// Pairs a Manager with in-memory out and log writers, so a test can read back both streams; input
// comes from a StringReader over the given text.
struct Console {
  std::shared_ptr<MemoryWriter> out = std::make_shared<MemoryWriter>();
  std::shared_ptr<MemoryWriter> log = std::make_shared<MemoryWriter>();
  Manager io;
  explicit Console(std::string input = "") : io(std::make_shared<StringReader>(std::move(input)), out, log) {}
};

// A result with a rendering for some formats only.
struct FakeResult final : output::Formatter {
  // Maps each format to either text or an error; a format missing from the map makes Format return
  // ErrUnsupportedFormat, as a real result would.
  std::map<output::Format, Result<std::string>> renderings;
  Result<std::string> Format(output::Format f) override {
    auto it = renderings.find(f);
    if (it == renderings.end()) return output::ErrUnsupportedFormat;
    return it->second;
  }
};

// A writer that always fails.
struct BrokenWriter final : Writer {
  // Each call fails with EPIPE in the system category, so tests can check that exactly this code
  // reaches the caller.
  Result<std::size_t> Write(std::string_view) override {
    return Error::FromCode({EPIPE, boost::system::system_category()});
  }
};

// A fresh Manager has no level, so every log call is dropped and IsVerbose stays false.
TEST(ManagerLog, NothingIsWrittenBeforeTheLevelIsSet) {
  Console c;
  c.io.Logf("hello {}", 1);
  c.io.Debugf("debug");
  c.io.Sillyf("silly");
  EXPECT_EQ(c.log->String(), "");
  EXPECT_FALSE(c.io.IsVerbose());
}

TEST(ManagerLog, WritesLevelsUpToTheMaximum) {
  struct Case {
    int maxLevel;
    std::string want;  // the prefixes of the lines written, one letter each: P(lain), D(ebug), S(illy)
  };
  // Each level adds one kind of line: 1 writes Logf, 2 adds Debugf, 3 adds Sillyf. For maxLevel 2
  // the log holds a plain line and a "Debug " line, so got is "PD".
  const Case cases[] = {{0, ""}, {1, "P"}, {2, "PD"}, {3, "PDS"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxLevel);
    Console con;
    con.io.SetVerbosity(c.maxLevel);
    con.io.Logf("plain");
    con.io.Debugf("debug");
    con.io.Sillyf("silly");
    std::string got;
    const std::string text = con.log->String();
    std::istringstream lines(text);
    // Debug and silly lines begin with their level word, while plain lines begin with the date, so
    // any other start counts as P.
    for (std::string line; std::getline(lines, line);)
      got += line.starts_with("Debug ") ? "D" : line.starts_with("Silly ") ? "S" : "P";
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(con.io.IsVerbose(), c.maxLevel > 0);
  }
}

TEST(ManagerLog, LineNamesTimeAndCallerAndEndsOnce) {
  Console c;
  c.io.SetVerbosity(3);
  // Taken one line above the Logf call, so the regex can demand the exact caller line after
  // "manager_test.cpp:".
  const int line = __LINE__ + 1;
  c.io.Logf("value {} and {}", 42, "text");
  // The message already ends in a line feed, and the regex allows exactly one, so the manager must
  // not add a second.
  c.io.Debugf("ends with a line feed\n");
  // Each line carries a date in YYYY/MM/DD HH:MM:SS form and the caller's base file name and line;
  // debug lines put "Debug " before the date. Logging never touches out.
  const std::regex want(
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} manager_test\\.cpp:" + std::to_string(line) +
      " value 42 and text\n"
      "Debug \\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} manager_test\\.cpp:\\d+ ends with a line feed\n");
  EXPECT_TRUE(std::regex_match(c.log->String(), want)) << c.log->String();
  EXPECT_EQ(c.out->String(), "");
}

TEST(ManagerLog, BadFormatStillLogsTheText) {
  Console c;
  c.io.SetVerbosity(1);
  // The unmatched brace makes formatting fail, but the raw text is still logged rather than lost.
  c.io.Logf(std::string("broken {"), 1);
  EXPECT_NE(c.log->String().find("broken {"), std::string::npos);
}

TEST(ManagerMasking, HidesStringsPerStream) {
  Console c;
  c.io.SetVerbosity(1);
  // The empty string in the list is ignored. Every "abc" on out becomes five stars, even inside
  // "xabcx", while the log keeps the plain text.
  c.io.HideFromOut({"abc", ""});
  ASSERT_TRUE(c.io.Writef("abc xabcx {}\n", ""));
  c.io.Logf("abc");
  EXPECT_EQ(c.out->String(), "***** x*****x \n");
  EXPECT_TRUE(c.log->String().ends_with(" abc\n"));

  Console both;
  both.io.SetVerbosity(1);
  // Hide masks both streams at once.
  both.io.Hide({"secret", "pw"});
  both.io.Logf("secret pw");
  ASSERT_TRUE(both.io.Println("the pw"));
  EXPECT_TRUE(both.log->String().ends_with(" ***** *****\n"));
  EXPECT_EQ(both.out->String(), "the *****\n");

  Console logOnly;
  logOnly.io.SetVerbosity(1);
  // HideFromLog masks the log only, so out still shows "tok".
  logOnly.io.HideFromLog({"tok"});
  logOnly.io.Logf("tok");
  ASSERT_TRUE(logOnly.io.Println("tok"));
  EXPECT_TRUE(logOnly.log->String().ends_with(" *****\n"));
  EXPECT_EQ(logOnly.out->String(), "tok\n");
}

TEST(SensitiveDataFilter, MasksEveryOccurrenceWithFiveStars) {
  SensitiveDataFilter f;
  f.Add({"a", "", "longer secret"});
  // Each match becomes exactly five stars whatever its length. The three "a"s of "banana" give
  // "b*****n*****n*****", and the whole "longer secret" collapses to one "*****".
  EXPECT_EQ(f.Hide("banana and a longer secret"), "b*****n*****n***** *****nd ***** *****");
  SensitiveDataFilter empty;
  // A list holding only empty strings leaves the filter empty, and Hide then returns its input
  // unchanged.
  empty.Add({""});
  EXPECT_TRUE(empty.Empty());
  EXPECT_EQ(empty.Hide("text"), "text");
}

TEST(ManagerOutput, PrintOperationsPerFormat) {
  struct Case {
    output::Format format;
    std::string wantOut;
    std::string wantLog;  // the messages of the silly lines, in order
  };
  // Pretty writes every print to out; the three machine formats leave out empty and log each
  // message as a silly line instead. Succeed adds ✓, Fail adds ✘, and both warnings add "WARNING:
  // ".
  const Case cases[] = {
      {output::PrettyFormat, "hi\n✓ done\n✘ bad\nWARNING: careful\nWARNING: json\n", ""},
      {output::JSONFormat, "", "hi\n✓ done\n✘ bad\nWARNING: careful\nWARNING: json\n"},
      {output::VerboseJSONFormat, "", "hi\n✓ done\n✘ bad\nWARNING: careful\nWARNING: json\n"},
      {output::QuietFormat, "", "hi\n✓ done\n✘ bad\nWARNING: careful\nWARNING: json\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    Console con;
    con.io.SetVerbosity(3);
    con.io.SetFormat(c.format);
    EXPECT_TRUE(con.io.Println("hi"));
    EXPECT_TRUE(con.io.Succeed("done"));
    EXPECT_TRUE(con.io.Fail("bad"));
    EXPECT_TRUE(con.io.Warn("careful"));
    EXPECT_TRUE(con.io.WarnWithJSON("json"));
    EXPECT_EQ(con.out->String(), c.wantOut);
    std::string messages;
    // Matches only silly lines written from manager.cpp and captures each message with its line
    // feed.
    const std::regex silly("Silly [0-9/]+ [0-9:]+ manager\\.cpp:\\d+ ([^\n]*\n)");
    const std::string log = con.log->String();
    for (std::sregex_iterator it(log.begin(), log.end(), silly), end; it != end; ++it) messages += (*it)[1];
    EXPECT_EQ(messages, c.wantLog);
    // Only verbose JSON collects messages, and only from the WithJSON call; the plain Warn is not
    // collected.
    const std::vector<std::string> wantJSON =
        c.format == output::VerboseJSONFormat ? std::vector<std::string>{"WARNING: json\n"} : std::vector<std::string>{};
    EXPECT_EQ(con.io.JSONMessages(), wantJSON);
  }
}

TEST(ManagerOutput, WriteErrorsReachTheCaller) {
  Manager io(std::make_shared<StringReader>(""), std::make_shared<BrokenWriter>(), std::make_shared<BrokenWriter>());
  io.SetVerbosity(3);
  // A failing log write is swallowed: Logf reports nothing.
  io.Logf("dropped quietly");
  auto w = io.Write("x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Code(), boost::system::error_code(EPIPE, boost::system::system_category()));
  EXPECT_FALSE(io.Println("x"));
  EXPECT_FALSE(io.Succeed("x"));
  FakeResult r;
  r.renderings.emplace(output::PrettyFormat, std::string("x"));
  EXPECT_FALSE(io.Output(r));
  // In JSON format Println only logs, and log failures are swallowed, so it succeeds although both
  // writers fail.
  io.SetFormat(output::JSONFormat);
  EXPECT_TRUE(io.Println("only logged"));
}

TEST(ManagerOutput, OutputWritesTheRenderingOfTheCurrentFormat) {
  const Error broken = Error::New("render failed");
  struct Case {
    output::Format format;
    bool withJSON;
    bool withPretty;
    bool failing;
    std::string wantOut;  // or "error: <message>"
  };
  // Pretty writes the pretty rendering, and JSON writes the JSON rendering as it is. Quiet writes
  // nothing. Verbose JSON writes an object holding the encoded JSON rendering under "output" and
  // the collected "messages". A missing rendering writes nothing yet succeeds, while a rendering
  // that is an error is returned.
  const Case cases[] = {
      {output::PrettyFormat, true, true, false, "pretty\n"},
      {output::PrettyFormat, true, false, false, ""},
      {output::JSONFormat, true, true, false, "{\"a\":1}"},
      {output::QuietFormat, true, true, false, ""},
      {output::VerboseJSONFormat, false, true, false, ""},
      {output::VerboseJSONFormat, true, false, false,
       "{\n  \"output\": \"eyJhIjoxfQ==\",\n  \"messages\": []\n}\n"},
      {output::PrettyFormat, false, false, true, "error: render failed"},
      {output::VerboseJSONFormat, false, false, true, "error: render failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.format << " json=" << c.withJSON << " pretty=" << c.withPretty);
    Console con;
    con.io.SetFormat(c.format);
    FakeResult r;
    if (c.withJSON) r.renderings.emplace(output::JSONFormat, std::string("{\"a\":1}"));
    if (c.withPretty) r.renderings.emplace(output::PrettyFormat, std::string("pretty\n"));
    if (c.failing) {
      r.renderings.emplace(output::PrettyFormat, broken);
      r.renderings.emplace(output::JSONFormat, broken);
    }
    auto done = con.io.Output(r);
    // Folds success and failure into one string, so each case needs a single expectation.
    EXPECT_EQ(done ? con.out->String() : "error: " + done.error().Message(), c.wantOut);
  }
}

TEST(ManagerOutput, VerboseJSONCarriesTheCollectedMessages) {
  Console c;
  c.io.SetFormat(output::VerboseJSONFormat);
  // Each WithJSON call adds one message; the warning keeps its prefix, and both messages keep
  // their line feeds.
  ASSERT_TRUE(c.io.PrintlnWithJSON("first"));
  ASSERT_TRUE(c.io.WarnWithJSON("second"));
  output::Error result("oops");
  // Verbose JSON takes the JSON rendering of the error result.
  ASSERT_TRUE(c.io.Output(result));
  // Base64 of {"message": "oops"} as MarshalJSON writes it.
  EXPECT_EQ(c.out->String(),
            "{\n  \"output\": \"ewogICJtZXNzYWdlIjogIm9vcHMiCn0K\",\n"
            "  \"messages\": [\n    \"first\\n\",\n    \"WARNING: second\\n\"\n  ]\n}\n");
  EXPECT_EQ(c.io.JSONMessages().size(), 2u);  // not cleared
}

TEST(ManagerOutput, TableThroughOutput) {
  Console c;
  output::TableFormatter t;
  t.Append({"a", "bc"});
  // No SetFormat call was made, and a table renders only in pretty, so the default format is
  // pretty.
  ASSERT_TRUE(c.io.Output(t));
  EXPECT_EQ(c.out->String(), "+---+----+\n| a | bc |\n+---+----+\n");
  output::TableFormatter empty;
  // The empty table's ErrEmptyTable comes back through Output unchanged.
  auto failed = c.io.Output(empty);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(output::ErrEmptyTable));
}

// Eight threads each log and write 200 lines of 100 identical letters and a counter. Every line
// must match in full, which shows no two writes interleaved, and the counts show none was lost.
TEST(ManagerConcurrency, EveryLineAndWriteStaysWhole) {
  Console c;
  c.io.SetVerbosity(3);
  constexpr int threads = 8;
  constexpr int perThread = 200;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const std::string payload(100, static_cast<char>('a' + t));
      for (int i = 0; i < perThread; ++i) {
        c.io.Logf("{} {}", payload, i);
        (void)c.io.Writef("{} {}\n", payload, i);
      }
    });
  }
  for (auto& w : workers) w.join();
  // The backreference demands one letter repeated 100 times, so bytes from two threads mixed into
  // one line fail the match.
  const std::regex logLine("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} manager_test\\.cpp:\\d+ ([a-h])\\1{99} \\d+");
  const std::regex outLine("([a-h])\\1{99} \\d+");
  int logLines = 0, outLines = 0;
  std::istringstream logs(c.log->String());
  for (std::string line; std::getline(logs, line); ++logLines) ASSERT_TRUE(std::regex_match(line, logLine)) << line;
  std::istringstream outs(c.out->String());
  for (std::string line; std::getline(outs, line); ++outLines) ASSERT_TRUE(std::regex_match(line, outLine)) << line;
  EXPECT_EQ(logLines, threads * perThread);
  EXPECT_EQ(outLines, threads * perThread);
}

TEST(ManagerWriters, TeeWritesTheLogFileFirstAndKeepsItOpen) {
  util::MemFs fs;
  auto opened = fs.Open("/lumora.log", util::OpenMode::AppendCreate, 0644);
  ASSERT_TRUE(opened);
  auto file = std::make_shared<FileWriter>(std::move(*opened));
  auto terminalOut = std::make_shared<MemoryWriter>();
  auto terminalErr = std::make_shared<MemoryWriter>();
  Manager io(std::make_shared<StringReader>(""), std::make_shared<MemoryWriter>(), std::make_shared<MemoryWriter>());
  io.SetVerbosity(1);
  // Both tees share the one file writer, so the file holds out and log text in call order, and the
  // writer stays usable after the first tee wrote through it.
  io.SetOutput(std::make_shared<TeeWriter>(file, terminalOut), std::make_shared<TeeWriter>(file, terminalErr));
  ASSERT_TRUE(io.Println("output"));
  io.Logf("logged");
  EXPECT_EQ(terminalOut->String(), "output\n");
  EXPECT_TRUE(terminalErr->String().ends_with(" logged\n"));
  auto content = fs.ReadFile("/lumora.log");
  ASSERT_TRUE(content);
  // The file gets the output line, then the same log bytes the terminal got.
  EXPECT_EQ(*content, "output\n" + terminalErr->String());

  // A failing copy is reported, and the other copy still gets the bytes.
  auto other = std::make_shared<MemoryWriter>();
  // The first copy fails; Write still reports that failure, but the second writer receives the
  // bytes.
  TeeWriter tee(std::make_shared<BrokenWriter>(), other);
  EXPECT_FALSE(tee.Write("x"));
  EXPECT_EQ(other->String(), "x");
}

// SetOutput recomputes IsTTY only when out is an FdWriter; a MemoryWriter keeps the value that
// SetTTY set.
TEST(ManagerWriters, TTYFollowsOnlyOperatingSystemFiles) {
  Console c;
  EXPECT_FALSE(c.io.IsTTY());
  c.io.SetTTY(true);
  c.io.SetOutput(std::make_shared<MemoryWriter>(), std::make_shared<MemoryWriter>());
  EXPECT_TRUE(c.io.IsTTY());  // not an OS file: left as it was
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  c.io.SetOutput(std::make_shared<FdWriter>(fds[1]), std::make_shared<MemoryWriter>());
  EXPECT_FALSE(c.io.IsTTY());  // a pipe is no terminal
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace lumora::io
