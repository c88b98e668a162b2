/*
 * Checks how the io Manager reads lines and runs its prompts for text, confirmation, selection and
 * passwords. Most cases feed a string as input and compare three things: the result, the text
 * written to out, and the log messages with their silly prefix stripped. In JSON and quiet
 * formats, or with interactive mode off, prompts take their default and record the choice instead
 * of reading. Password prompts refuse in those modes. A temp file and a pseudo-terminal check that
 * echo is off during the read and back on afterwards, even when reading fails.
 */
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "io/errors.hpp"
#include "io/manager.hpp"
#include "io/output/errors.hpp"

namespace lumora::io {
namespace {

struct Console {
  std::shared_ptr<MemoryWriter> out = std::make_shared<MemoryWriter>();
  std::shared_ptr<MemoryWriter> log = std::make_shared<MemoryWriter>();
  Manager io;
  explicit Console(std::string input, output::Format format = output::PrettyFormat, bool interactive = true)
      : io(std::make_shared<StringReader>(std::move(input)), out, log) {
    // Level 3 lets silly lines through, and that is where machine formats record their automatic
    // choices.
    io.SetVerbosity(3);
    io.SetFormat(format);
    io.SetInteractive(interactive);
  }
  // The messages of the log lines, without prefix, time and location.
  std::string logged() const {
    std::string messages;
    const std::string text = log->String();
    // Removes the "Silly date time file:line " prefix from each log line, leaving only the
    // messages.
    const std::regex line("Silly [0-9/]+ [0-9:]+ [a-z_]+\\.cpp:\\d+ ");
    return std::regex_replace(text, line, "");
  }
};

// Turns a Result into one string: an error as "error: " and its message, a bool as yes or no, void
// as ok, and text in double quotes.
template <class T>
std::string show(const Result<T>& r) {
  if (!r) return "error: " + r.error().Message();
  if constexpr (std::is_same_v<T, bool>)
    return *r ? "yes" : "no";
  else if constexpr (std::is_same_v<T, void>)
    return "ok";
  else
    return "\"" + *r + "\"";
}

TEST(Readline, KeepsTheLineFeedAndRunsItsHooks) {
  Console c("first\nlast");
  std::string trace;
  c.io.OnReadline([&] { trace += "<"; });
  c.io.AfterReadline([&] { trace += ">"; });
  // The line keeps its line feed. OnReadline runs before each read and AfterReadline after it,
  // even when the read ends at EOF, so two calls give "<><>".
  EXPECT_EQ(show(c.io.Readline()), "\"first\n\"");
  auto last = c.io.Readline();
  ASSERT_FALSE(last);  // a last line without line feed comes with the end of input
  EXPECT_TRUE(last.error().Is(ErrEOF));
  EXPECT_EQ(trace, "<><>");
}

TEST(Readline, UsesALargeEnoughBufferedReaderAsIs) {
  auto buffered = std::make_shared<BufferedReader>(std::make_shared<StringReader>("a\nb\n"));
  char first;
  ASSERT_TRUE(buffered->Read(&first, 1));  // what was buffered before stays readable
  // The Manager uses the given BufferedReader without wrapping it, so the "a" already consumed
  // stays gone.
  Manager io(buffered, std::make_shared<MemoryWriter>(), std::make_shared<MemoryWriter>());
  // The first line is then only the line feed left after "a".
  EXPECT_EQ(show(io.Readline()), "\"\n\"");
  EXPECT_EQ(show(io.Readline()), "\"b\n\"");
}

TEST(Prompt, AnswersAndDefaultsInEveryMode) {
  struct Case {
    std::string name;
    std::string input;
    output::Format format;
    bool interactive;
    std::string want, wantOut, wantLog;
  };
  // Interactive pretty reads one line and trims spaces around it. An empty line gives the default,
  // but a line of spaces gives an empty answer, and EOF is an error even with a default.
  // Non-interactive pretty writes the prompt and a line feed and returns the default without the
  // input. JSON and quiet write nothing to out and log the prompt and the automatic choice
  // instead.
  const Case cases[] = {
      {"answer trimmed", "  value \n", output::PrettyFormat, true, "\"value\"", "Name [def]: ", ""},
      {"empty line gives default", "\n", output::PrettyFormat, true, "\"def\"", "Name [def]: ", ""},
      {"only spaces give empty", "   \n", output::PrettyFormat, true, "\"\"", "Name [def]: ", ""},
      {"end of input", "", output::PrettyFormat, true, "error: could not read a line: EOF", "Name [def]: ", ""},
      {"not interactive", "ignored\n", output::PrettyFormat, false, "\"def\"", "Name [def]: \n", ""},
      {"json", "ignored\n", output::JSONFormat, true, "\"def\"", "", "Name [def]: \nAutomatically selected def\n"},
      {"quiet", "", output::QuietFormat, false, "\"def\"", "", "Name [def]: \nAutomatically selected def\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Console con(c.input, c.format, c.interactive);
    EXPECT_EQ(show(con.io.Prompt("Name", "def")), c.want);
    EXPECT_EQ(con.out->String(), c.wantOut);
    EXPECT_EQ(con.logged(), c.wantLog);
  }
}

TEST(PromptLoop, AsksUntilAnAnswerComes) {
  Console c("\n\n  x y \n");
  // Each empty line asks again, so "Host: " appears three times before the trimmed "x y" is
  // accepted.
  EXPECT_EQ(show(c.io.PromptLoop("Host")), "\"x y\"");
  EXPECT_EQ(c.out->String(), "Host: Host: Host: ");

  // PromptLoop has no default to fall back on, so outside interactive pretty it fails with
  // ErrNoInput and writes nothing.
  for (auto [format, interactive] : {std::pair{output::JSONFormat, true}, std::pair{output::QuietFormat, true},
                                     std::pair{output::PrettyFormat, false}}) {
    Console none("x\n", format, interactive);
    auto got = none.io.PromptLoop("Host");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrNoInput));
    EXPECT_EQ(got.error().Message(), "no input to prompt loop");
    EXPECT_EQ(none.out->String(), "");
  }
}

TEST(Confirm, AnswersInEveryFormatAndMode) {
  struct Case {
    std::string name;
    std::string input;
    bool defaultYes;
    output::Format format;
    bool interactive;
    std::string want, wantOut, wantLog;
  };
  const std::string invalid = "\nInvalid input `{}`, please enter either `y` or `n`\n";
  // Answers are matched regardless of case against y, yes, n and no, and an empty line takes the
  // default, whose letter is upper case in the hint. Any other answer, including one with a
  // leading space or a trailing carriage return, gets a notice showing it trimmed and a new
  // prompt. Non-interactive pretty announces the default on out, while the machine formats log it
  // instead.
  const Case cases[] = {
      {"empty gives default yes", "\n", true, output::PrettyFormat, true, "yes", "Go? [Y/n]: ", ""},
      {"empty gives default no", "\n", false, output::PrettyFormat, true, "no", "Go? [y/N]: ", ""},
      {"Y", "Y\n", false, output::PrettyFormat, true, "yes", "Go? [y/N]: ", ""},
      {"YES", "YES\n", false, output::PrettyFormat, true, "yes", "Go? [y/N]: ", ""},
      {"No", "No\n", true, output::PrettyFormat, true, "no", "Go? [Y/n]: ", ""},
      {"leading space asks again", " y\nn\n", true, output::PrettyFormat, true, "no",
       "Go? [Y/n]: \nInvalid input `y`, please enter either `y` or `n`\nGo? [Y/n]: ", ""},
      {"carriage return asks again", "yes\r\n\n", false, output::PrettyFormat, true, "no",
       "Go? [y/N]: \nInvalid input `yes`, please enter either `y` or `n`\nGo? [y/N]: ", ""},
      {"end of input", "maybe", true, output::PrettyFormat, true, "error: could not read a line: EOF", "Go? [Y/n]: ",
       ""},
      {"non-interactive pretty", "n\n", true, output::PrettyFormat, false, "yes",
       "Go? [Y/n]: \nAutomatically selected yes, non-interactive mode enabled\n\n", ""},
      {"non-interactive pretty no", "y\n", false, output::PrettyFormat, false, "no",
       "Go? [y/N]: \nAutomatically selected no, non-interactive mode enabled\n\n", ""},
      {"json", "n\n", true, output::JSONFormat, true, "yes", "", "Go? [Y/n]: \nAutomatically selected yes\n"},
      {"verbose json", "y\n", false, output::VerboseJSONFormat, true, "no", "",
       "Go? [y/N]: \nAutomatically selected no\n"},
      {"quiet", "", false, output::QuietFormat, false, "no", "", "Go? [y/N]: \nAutomatically selected no\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Console con(c.input, c.format, c.interactive);
    EXPECT_EQ(show(con.io.Confirm("Go?", c.defaultYes)), c.want);
    EXPECT_EQ(con.out->String(), c.wantOut);
    EXPECT_EQ(con.logged(), c.wantLog);
  }
}

TEST(MustConfirm, CannotBeDeclined) {
  struct Case {
    std::string name;
    std::string input;
    output::Format format;
    bool interactive;
    std::string want, wantOut, wantLog;
  };
  // Only a yes answer ends the loop; n or an empty line gets a notice and another prompt, so the
  // result is success or an error, never a refusal. Non-interactive pretty prints the automatic
  // yes and a "y".
  const Case cases[] = {
      {"yes", "YES\n", output::PrettyFormat, true, "ok", "Sure? [y]: ", ""},
      {"n asks again", "n\n\ny\n", output::PrettyFormat, true, "ok",
       "Sure? [y]: \nInvalid input `n`, please enter `y` to continue\n"
       "Sure? [y]: \nInvalid input ``, please enter `y` to continue\nSure? [y]: ",
       ""},
      {"end of input", "n\n", output::PrettyFormat, true, "error: could not read a line: EOF",
       "Sure? [y]: \nInvalid input `n`, please enter `y` to continue\nSure? [y]: ", ""},
      {"non-interactive", "", output::PrettyFormat, false, "ok",
       "Sure? [y]: \nAutomatically selected yes, non-interactive mode enabled\ny\n", ""},
      {"json", "", output::JSONFormat, true, "ok", "", "Sure? [y]: \nAutomatically selected yes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Console con(c.input, c.format, c.interactive);
    EXPECT_EQ(show(con.io.MustConfirm("Sure?")), c.want);
    EXPECT_EQ(con.out->String(), c.wantOut);
    EXPECT_EQ(con.logged(), c.wantLog);
    // A new Console, because the first call consumed the input; MustCommitChanges must give the
    // same result.
    Console again(c.input, c.format, c.interactive);
    EXPECT_EQ(show(again.io.MustCommitChanges("Sure?")), c.want);
  }
}

TEST(CommitChanges, RefusalNamesTheFormat) {
  struct Case {
    std::string name;
    std::string input;
    output::Format format;
    bool commitChanges;
    const Error* wantErr;  // null: success
    std::string wantOut;
  };
  // Pretty asks with the SetCommitChanges value as the default, so true shows Y/n. Quiet and JSON
  // never read. They succeed only when commit changes is set, and otherwise fail with an error
  // that names their own flag.
  const Case cases[] = {
      {"pretty yes", "y\n", output::PrettyFormat, false, nullptr, "Apply? [y/N]: "},
      {"pretty no", "n\n", output::PrettyFormat, true, &ErrNoConfirm, "Apply? [Y/n]: "},
      {"pretty default", "\n", output::PrettyFormat, false, &ErrNoConfirm, "Apply? [y/N]: "},
      {"quiet refused", "y\n", output::QuietFormat, false, &ErrNoConfirmQuiet, ""},
      {"quiet committed", "", output::QuietFormat, true, nullptr, ""},
      {"json refused", "y\n", output::JSONFormat, false, &ErrNoConfirmJSON, ""},
      {"verbose json refused", "", output::VerboseJSONFormat, false, &ErrNoConfirmJSON, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Console con(c.input, c.format);
    con.io.SetCommitChanges(c.commitChanges);
    EXPECT_EQ(con.io.GetCommitChanges(), c.commitChanges);
    auto got = con.io.CommitChanges("Apply?");
    if (c.wantErr) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(*c.wantErr));
    } else {
      EXPECT_TRUE(got);
    }
    EXPECT_EQ(con.out->String(), c.wantOut);
  }
  EXPECT_EQ(ErrNoConfirm.Message(), "Changes aborted");
  EXPECT_EQ(ErrNoConfirmJSON.Message(),
            "Changes aborted. --json must be used with --yes to skip user prompts and proceed with changes.");
  EXPECT_EQ(ErrNoConfirmQuiet.Message(),
            "Changes aborted. --quiet must be used with --yes to skip user prompts and proceed with changes.");
  auto shown = output::Error(ErrNoConfirm).Format(output::PrettyFormat);
  // Passed through output::Error, the refusal renders like any failure, with ✘ and a line feed.
  EXPECT_EQ(show(shown), "\"✘ Changes aborted\n\"");
}

TEST(PromptSelectOneOf, ThreeStrikes) {
  struct Case {
    std::string name;
    std::vector<std::string> values;
    std::string input;
    output::Format format;
    std::string want, wantOut;
  };
  // Answers are compared after stripping surrounding single quotes, double quotes and backquotes.
  // A wrong answer is reported and asked again, and an empty line asks again without a notice. The
  // third wrong answer ends with an error listing the choices, so the "b" after 'z' is never read.
  // An empty list fails before any prompt.
  const Case cases[] = {
      {"exact", {"a", "b"}, "b\n", output::PrettyFormat, "\"b\"", "Please select one of \"a\", \"b\": "},
      {"quoted answer", {"a", "b"}, "'a'\n", output::PrettyFormat, "\"a\"", "Please select one of \"a\", \"b\": "},
      {"backquotes and double quotes", {"a b"}, "`\"a b\"`\n", output::PrettyFormat, "\"a b\"",
       "Please select one of \"a b\": "},
      {"second try", {"a", "b"}, "c\n\nb\n", output::PrettyFormat, "\"b\"",
       "Please select one of \"a\", \"b\": \"c\" is not a valid value\n"
       "Please select one of \"a\", \"b\": Please select one of \"a\", \"b\": "},
      {"three strikes", {"a", "b"}, "x\ny\n'z'\nb\n", output::PrettyFormat, "error: one of \"a\", \"b\" expected, got \"z\"",
       "Please select one of \"a\", \"b\": \"x\" is not a valid value\n"
       "Please select one of \"a\", \"b\": \"y\" is not a valid value\n"
       "Please select one of \"a\", \"b\": \"z\" is not a valid value\n"},
      {"escapes", {"q\"\\\tz"}, "nope\nx\ny\n", output::PrettyFormat,
       "error: one of \"q\\\"\\\\\\tz\" expected, got \"y\"", ""},
      {"empty list", {}, "a\n", output::PrettyFormat, "error: at least 1 selection value expected, got 0", ""},
      {"json", {"a"}, "a\n", output::JSONFormat, "error: no input to prompt loop", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Console con(c.input, c.format);
    EXPECT_EQ(show(con.io.PromptSelectOneOf(c.values)), c.want);
    // The escapes case checks only the error, where the value appears with its quote, backslash
    // and tab escaped.
    if (c.name != "escapes") {
      EXPECT_EQ(con.out->String(), c.wantOut);
    }
  }
}

TEST(PromptPassword, RefusedWithoutAnInteractiveTerminalAndRunsHooksOnce) {
  // With JSON format or interactive mode off, PromptPassword fails with ErrNoPasswordInput before
  // any hook runs.
  for (auto [format, interactive] : {std::pair{output::JSONFormat, true}, std::pair{output::PrettyFormat, false}}) {
    Console c("pw\n", format, interactive);
    int hooks = 0;
    c.io.OnPromptPassword([&] { ++hooks; });
    auto got = c.io.PromptPassword("Password");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrNoPasswordInput));
    EXPECT_EQ(got.error().Message(),
              "This command cannot be run in non-interactive mode as it requires a password.");
    EXPECT_EQ(hooks, 0);
  }

  Console c("secret\n");
  // Skips the terminal checks so the string input is read as a password. The answer keeps its line
  // feed, and both hooks run once per call, also on the second call, which fails at EOF.
  c.io.TestOnlySkipTTYChecks();
  std::string trace;
  c.io.OnPromptPassword([&] { trace += "on "; });
  c.io.AfterPromptPassword([&] { trace += "after "; });
  EXPECT_EQ(show(c.io.PromptPassword("Password")), "\"secret\n\"");
  EXPECT_EQ(c.out->String(), "Password: ");
  auto failed = c.io.PromptPassword("Password");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(ErrEOF));
  EXPECT_EQ(trace, "on after on after ");
}

TEST(PromptPassword, InputFromAFileGivesAnEmptyText) {
  char path[] = "/tmp/lumora-io-pw-XXXXXX";
  // mkstemp replaces the X's with a unique name and opens the file; the seek back to the start
  // lets the reader see "pw\n".
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "pw\n", 3), 3);
  ::lseek(fd, 0, SEEK_SET);
  auto out = std::make_shared<MemoryWriter>();
  Manager io(std::make_shared<FdReader>(fd), out, std::make_shared<MemoryWriter>());
  int after = 0;
  io.AfterPromptPassword([&] { ++after; });
  // The input is a regular file rather than a terminal, so the answer is empty although the file
  // holds a password. The prompt is still written, and the after hook runs once.
  EXPECT_EQ(show(io.PromptPassword("Password")), "\"\"");
  EXPECT_EQ(out->String(), "Password: ");
  EXPECT_EQ(after, 1);
  ::close(fd);
  ::unlink(path);
}

// A pseudo-terminal: the manager reads the follower side, the test types on the leader side.
struct Pty {
  int leader = -1, follower = -1;
  Pty() {
    // On failure both descriptors are set to -1, so the test's check fails and the destructor
    // closes nothing.
    if (::openpty(&leader, &follower, nullptr, nullptr, nullptr) != 0) leader = follower = -1;
  }
  ~Pty() {
    if (leader >= 0) ::close(leader);
    if (follower >= 0) ::close(follower);
  }
  // Reports whether the follower's local modes include ECHO; if tcgetattr fails, t stays zeroed
  // and the answer is false.
  bool echoOn() const {
    termios t{};
    ::tcgetattr(follower, &t);
    return (t.c_lflag & ECHO) != 0;
  }
};

TEST(PromptPassword, TurnsTheEchoOffOnATerminalAndBackOn) {
  Pty pty;
  ASSERT_GE(pty.follower, 0);
  // Echo starts on, so finding it on again later shows it was restored rather than never touched.
  ASSERT_TRUE(pty.echoOn());
  auto out = std::make_shared<MemoryWriter>();
  Manager io(std::make_shared<FdReader>(pty.follower), out, std::make_shared<MemoryWriter>());
  bool echoDuringRead = true;
  // The hook runs just before the read, with the terminal already set up: type the password then.
  io.OnReadline([&] {
    echoDuringRead = pty.echoOn();
    // Typed on the leader side before the read begins, the line waits in the terminal's input
    // queue until the read takes it.
    ASSERT_EQ(::write(pty.leader, "hunter2\n", 8), 8);
  });
  EXPECT_EQ(show(io.PromptPassword("Password")), "\"hunter2\n\"");
  EXPECT_FALSE(echoDuringRead);
  EXPECT_TRUE(pty.echoOn());
  // What the terminal showed: only the echoed line feed, never the password.
  char shown[256];
  // Reads back from the leader what the terminal displayed during the prompt.
  const ssize_t n = ::read(pty.leader, shown, sizeof shown);
  EXPECT_EQ(std::string(shown, n > 0 ? n : 0).find("hunter2"), std::string::npos);
}

TEST(PromptPassword, RestoresTheEchoWhenReadingFails) {
  Pty pty;
  ASSERT_GE(pty.follower, 0);
  Manager io(std::make_shared<FdReader>(pty.follower), std::make_shared<MemoryWriter>(),
             std::make_shared<MemoryWriter>());
  bool echoDuringRead = true;
  int after = 0;
  io.AfterPromptPassword([&] { ++after; });
  // End of input on a terminal in line mode: the end-of-file key (^D) on an empty line.
  io.OnReadline([&] {
    echoDuringRead = pty.echoOn();
    ASSERT_EQ(::write(pty.leader, "\x04", 1), 1);
  });
  // The end-of-file key gives the read zero bytes, reported as ErrEOF; echo must still come back
  // on, and the after hook must still run once.
  auto got = io.PromptPassword("Password");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrEOF));
  EXPECT_FALSE(echoDuringRead);
  EXPECT_TRUE(pty.echoOn());
  EXPECT_EQ(after, 1);
}

TEST(WithInteractive, HoldsTheTerminalOnlyWhenInteractive) {
  Console c("");
  bool got = false;
  // Console turns interactive on, so the callback receives true.
  c.io.WithInteractive([&](bool interactive) { got = interactive; });
  EXPECT_TRUE(got);
  c.io.SetInteractive(false);
  EXPECT_FALSE(c.io.IsInteractive());
  // When not interactive, the callback receives false, and a nested call returns normally.
  c.io.WithInteractive([&](bool interactive) {
    got = interactive;
    c.io.WithInteractive([](bool) {});  // no lock taken: nesting is fine
  });
  EXPECT_FALSE(got);
}

}  // namespace
}  // namespace lumora::io
