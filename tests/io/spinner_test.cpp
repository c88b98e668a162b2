/*
 * Tests the spinner and the Manager's Spin against a fake terminal that records every byte
 * written. A running spinner draws one frame per interval, erases each frame before drawing the
 * next, and erases once more on Stop. The Manager tests expect the frame to be erased before any
 * log line, output line or interactive section reaches the terminal, and expect a plain line, or
 * nothing, when there is no terminal, when the spinner is disabled or when the format is not
 * pretty.
 */
#include "io/spinner.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <regex>

#include "io/manager.hpp"

namespace lumora::io {
namespace {

using namespace std::chrono_literals;

// A fake terminal: collects every write and lets a test wait for what it expects, up to a deadline.
class FakeTerminal final : public Writer {
 public:
  Result<std::size_t> Write(std::string_view bytes) override {
    {
      std::lock_guard<std::mutex> hold(mu_);
      data_.append(bytes);
      ++writes_;
    }
    changed_.notify_all();
    return bytes.size();
  }
  std::string String() const {
    std::lock_guard<std::mutex> hold(mu_);
    return data_;
  }
  // Waits until text occurs count times.
  bool WaitFor(std::string_view text, int count, std::chrono::milliseconds within = 5s) {
    std::unique_lock<std::mutex> hold(mu_);
    return changed_.wait_for(hold, within, [&] {
      int seen = 0;
      // The search resumes one byte past each hit, so overlapping matches count too; wait_for
      // returns false if the count is still short at the deadline.
      for (std::size_t at = data_.find(text); at != std::string::npos; at = data_.find(text, at + 1)) ++seen;
      return seen >= count;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string data_;
  int writes_ = 0;
};

// One backspace and one DEL for each character of the frame (one glyph plus the nine of " Working
// " makes 10), then a carriage return and the ANSI erase-to-end-of-line.
const std::string eraseWorking = std::string(10, '\b') + std::string(10, '\x7f') + "\r\x1b[K";  // "⠋ Working "

TEST(Spinner, DrawsTheFramesInOrderAndErasesOnStop) {
  auto term = std::make_shared<FakeTerminal>();
  Spinner s(term);
  s.SetSuffix(" Working");
  const auto started = std::chrono::steady_clock::now();
  s.Start();
  s.Start();  // already running: nothing changes
  EXPECT_TRUE(s.Active());
  // Frame 2 is the third frame drawn, so at least two intervals have passed; the 10ms allows for
  // timer granularity.
  ASSERT_TRUE(term->WaitFor(std::string(SpinnerCharset[2]) + " Working ", 1));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2 * SpinnerFrameInterval - 10ms);
  s.Stop();
  EXPECT_FALSE(s.Active());
  s.Stop();  // stopped already: nothing written
  const std::string text = term->String();
  ASSERT_TRUE(text.ends_with(eraseWorking)) << text;
  std::string want;
  // Builds the expected stream: frames cycling through SpinnerCharset by index modulo its size,
  // each after the first preceded by the erase of the one before, until it is at least as long as
  // the recording.
  for (std::size_t i = 0; want.size() < text.size(); ++i) {
    if (i > 0) want += eraseWorking;
    want += std::string(SpinnerCharset[i % SpinnerCharset.size()]) + " Working ";
  }
  // The recording without its last erase must be a prefix of that stream; an extra erase from the
  // second Stop would break the match.
  EXPECT_EQ(text, want.substr(0, text.size() - eraseWorking.size()) + eraseWorking);
}

TEST(ManagerSpin, LogLinesNeverInterleaveWithAFrame) {
  // Output and log lines share one terminal, as on a console.
  auto term = std::make_shared<FakeTerminal>();
  Manager io(std::make_shared<StringReader>(""), term, term);
  io.SetVerbosity(1);
  // With a TTY, Spin animates frames instead of printing the plain line that the last test
  // expects.
  io.SetTTY(true);
  ASSERT_TRUE(io.Spin("Working"));
  for (int i = 0; i < 5; ++i) {
    // The count is cumulative: before log line i, at least 2(i+1) frames have appeared, so every
    // line is written while the spinner runs.
    ASSERT_TRUE(term->WaitFor(" Working ", 2 * (i + 1)));
    io.Logf("line {}", i);
  }
  io.StopSpin();
  // The stream is frames, each erased before anything else is written, and whole log lines.
  const std::string frame = "(⠋|⠙|⠹|⠸|⠼|⠴|⠦|⠧|⠇|⠏) Working ";
  const std::string erase = "\b{10}\x7f{10}\r\x1b\\[K";
  const std::string logLine = "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} spinner_test\\.cpp:\\d+ line \\d\n";
  // Only whole frame-then-erase pairs and whole log lines match; a line written inside a frame, or
  // after an unerased frame, fails.
  const std::regex whole("((" + frame + erase + ")|(" + logLine + "))*");
  const std::string text = term->String();
  EXPECT_TRUE(std::regex_match(text, whole)) << text;
  std::size_t lines = 0;
  // The regex also accepts zero lines, so the count checks that all five got through.
  for (std::size_t at = text.find(" line "); at != std::string::npos; at = text.find(" line ", at + 1)) ++lines;
  EXPECT_EQ(lines, 5u);
}

TEST(ManagerSpin, OutputStopsTheSpinnerForGood) {
  auto term = std::make_shared<FakeTerminal>();
  Manager io(std::make_shared<StringReader>(""), term, std::make_shared<MemoryWriter>());
  io.SetTTY(true);
  ASSERT_TRUE(io.Spin("Busy"));
  ASSERT_TRUE(term->WaitFor(" Busy ", 1));
  ASSERT_TRUE(io.Println("result"));
  // Seven is one glyph plus " Busy "; the eight at the end counts " Again " the same way.
  const std::string erase = std::string(7, '\b') + std::string(7, '\x7f') + "\r\x1b[K";
  EXPECT_TRUE(term->String().ends_with(erase + "result\n")) << term->String();
  ASSERT_TRUE(io.Spin("Again"));
  ASSERT_TRUE(term->WaitFor(" Again ", 1));
  io.WithInteractive([](bool) {});  // an interactive section takes the terminal too
  EXPECT_TRUE(term->String().ends_with(std::string(8, '\b') + std::string(8, '\x7f') + "\r\x1b[K"));
}

TEST(ManagerSpin, PlainLineWithoutTerminalAndNothingWhenDisabledOrNotPretty) {
  struct Case {
    std::string name;
    output::Format format;
    bool tty, disabled;
    std::string wantOut, wantLogEnd;
  };
  // No TTY prints the text as a plain line, disabled prints nothing, and JSON prints nothing but
  // logs the call at verbosity 3.
  const Case cases[] = {
      {"redirected to a file", output::PrettyFormat, false, false, "Loading\n", ""},
      {"disabled", output::PrettyFormat, true, true, "", ""},
      {"json", output::JSONFormat, true, false, "", "Spin `Loading`\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<MemoryWriter>();
    auto log = std::make_shared<MemoryWriter>();
    Manager io(std::make_shared<StringReader>(""), out, log);
    io.SetVerbosity(3);
    io.SetFormat(c.format);
    io.SetTTY(c.tty);
    io.SetDisableSpinner(c.disabled);
    EXPECT_EQ(io.IsSpinnerDisabled(), c.disabled);
    ASSERT_TRUE(io.Spin("Loading"));
    io.StopSpin();
    EXPECT_EQ(out->String(), c.wantOut);
    // An empty wantLogEnd matches any log, so only the JSON case checks it.
    EXPECT_TRUE(log->String().ends_with(c.wantLogEnd)) << log->String();
  }
}

}  // namespace
}  // namespace lumora::io
