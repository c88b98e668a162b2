/*
 * Drives a small command tree through Execute and checks the error text, the recorded hook and run
 * calls, the flag values, and the help written to the output streams. Each case builds a fresh
 * Tree, so flag values and recorded calls never carry over between cases. The expected strings are
 * whole texts, so any change to wording, spacing or column widths in help or parser errors shows
 * up here.
 */
#include "cmd/command.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace lumora::cmd {
namespace {

// A tree shaped like the program's: a root with persistent flags, one visible and one hidden
// command, each action recording what ran.
struct Tree {
  std::unique_ptr<Command> root = std::make_unique<Command>();
  std::string config, host;
  int port = 0, verbosity = 0;
  std::vector<std::string> ran;  // "hook:<cmd>", "run:<cmd>"
  bool hookFails = false;

  Tree() {
    root->Use = "prog";
    root->Short = "Short of prog";
    root->Long = "Long of prog\nsecond line";
    root->Run = [this](Command& c, const std::vector<std::string>&) { return record("run", c); };
    root->PersistentPreRun = [this](Command& c, const std::vector<std::string>&) -> Result<void> {
      if (hookFails) return Error::New("hook failed");
      return record("hook", c);
    };
    // The tests read config, host, port and verbosity from the Tree after a run, so each flag
    // value is expected to write into its member.
    root->AddPersistentFlag({"config", 'c', "Config file.", std::make_shared<StringValue>(config)});
    root->AddPersistentFlag({"host", 0, "Host.", std::make_shared<StringValue>(host)});
    root->AddPersistentFlag({"port", 0, "Port.", std::make_shared<IntValue>(port)});
    root->AddPersistentFlag({"verbosity", 'v', "Verbosity.", std::make_shared<CountValue>(verbosity)});
    // Both subcommands refuse positional arguments, so an extra word after either is reported as
    // an unknown command of that subcommand.
    for (auto [use, hidden] : {std::pair{"version", false}, std::pair{"env", true}}) {
      auto sub = std::make_unique<Command>();
      sub->Use = use;
      sub->Short = std::string("Short of ") + use;
      sub->Hidden = hidden;
      sub->NoArgs = true;
      sub->Run = [this](Command& c, const std::vector<std::string>&) { return record("run", c); };
      root->AddCommand(std::move(sub));
    }
  }
  Result<void> record(const char* what, Command& c) {
    ran.push_back(std::string(what) + ":" + c.Name());
    return {};
  }
  // Runs args; gives the error's detailed text, or "" on success.
  std::string run(std::vector<std::string> args) {
    auto done = root->Execute(args, out, err);
    return done ? "" : done.error().Detailed();
  }
  std::string joinedRan() const {
    std::string s;
    for (const auto& r : ran) s += (s.empty() ? "" : " ") + r;
    return s;
  }
  std::ostringstream out, err;
};

TEST(Command, FindsTheCommandRunsTheHookAndReportsMistakes) {
  struct Case {
    std::vector<std::string> args;
    std::string wantError;  // the whole "%+v" text: parser errors carry no stack
    std::string wantRan;
  };
  // The hook gets the command that was found, so it records "hook:version" and not "hook:prog".
  // Flags may come before or after the subcommand. A suggestion appears for a misspelling or a
  // different letter case of version, never for the hidden env. Every error case records nothing.
  // Help records no hook, except through the help command, which records the hook but no run.
  const Case cases[] = {
      {{}, "", "hook:prog run:prog"},
      {{"version"}, "", "hook:version run:version"},
      {{"env"}, "", "hook:env run:env"},
      {{"-c", "f", "version"}, "", "hook:version run:version"},
      {{"-v", "version"}, "", "hook:version run:version"},
      {{"version", "-c", "f"}, "", "hook:version run:version"},
      {{"versio"}, "unknown command \"versio\" for \"prog\"\n\nDid you mean this?\n\tversion\n", ""},
      {{"VERS"}, "unknown command \"VERS\" for \"prog\"\n\nDid you mean this?\n\tversion\n", ""},
      {{"en"}, "unknown command \"en\" for \"prog\"", ""},
      {{"hel"}, "unknown command \"hel\" for \"prog\"", ""},
      {{"serve", "--bogus"}, "unknown command \"serve\" for \"prog\"", ""},
      {{"version", "extra"}, "unknown command \"extra\" for \"prog version\"", ""},
      {{"env", "extra"}, "unknown command \"extra\" for \"prog env\"", ""},
      {{"--bogus"}, "unknown flag: --bogus", ""},
      {{"-x"}, "unknown shorthand flag: 'x' in -x", ""},
      {{"-vx"}, "unknown shorthand flag: 'x' in -x", ""},
      {{"--host"}, "flag needs an argument: --host", ""},
      {{"-c"}, "flag needs an argument: 'c' in -c", ""},
      {{"---x"}, "bad flag syntax: ---x", ""},
      {{"--port", "eighty"}, "invalid argument \"eighty\" for \"--port\" flag: parsing \"eighty\": invalid syntax", ""},
      {{"version", "--help"}, "", ""},
      {{"--help", "--bogus"}, "unknown flag: --bogus", ""},
      {{"-h"}, "", ""},
      {{"help"}, "", "hook:help"},
      {{"help", "version"}, "", "hook:help"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    Tree t;
    EXPECT_EQ(t.run(c.args), c.wantError);
    EXPECT_EQ(t.joinedRan(), c.wantRan);
  }
}

TEST(Command, CountsVerbosityAndTakesFlagsAnywhere) {
  struct Case {
    std::vector<std::string> args;
    int verbosity, port;
    std::string config, host;
  };
  // A count flag adds one per letter or bare --verbosity and takes a number after "=", so "-vv
  // --verbosity" is 2 then 3. A value-taking letter ends a group: "-vcfile" gives c the rest, "-vc
  // file" the next word. A 0x port is hex, "--host=" sets empty, and a repeated flag keeps its
  // last value.
  const Case cases[] = {
      {{"-v"}, 1, 0, "", ""},
      {{"-vv"}, 2, 0, "", ""},
      {{"-v", "-v", "-v"}, 3, 0, "", ""},
      {{"--verbosity=5"}, 5, 0, "", ""},
      {{"-vv", "--verbosity"}, 3, 0, "", ""},
      {{"-v=4"}, 4, 0, "", ""},
      {{"-vcfile"}, 1, 0, "file", ""},
      {{"-vc", "file", "version"}, 1, 0, "file", ""},
      {{"-c=file"}, 0, 0, "file", ""},
      {{"version", "--host", "h", "--port=8081"}, 0, 8081, "", "h"},
      {{"--port", "0x10", "--host=", "--config", "a", "--config", "b"}, 0, 16, "b", ""},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    Tree t;
    // A parse error ends the test here, so the value checks never compare defaults.
    ASSERT_EQ(t.run(c.args), "");
    EXPECT_EQ(t.verbosity, c.verbosity);
    EXPECT_EQ(t.port, c.port);
    EXPECT_EQ(t.config, c.config);
    EXPECT_EQ(t.host, c.host);
  }
}

TEST(Command, HookErrorStopsTheRunAndKeepsItsStack) {
  Tree t;
  t.hookFails = true;
  const std::string got = t.run({"version"});
  // Only the prefix is compared, because the detailed text carries the stack after the message.
  EXPECT_EQ(got.rfind("hook failed\n", 0), 0u) << got;
  EXPECT_EQ(t.joinedRan(), "");
}

TEST(Command, HelpListsVisibleCommandsAndFlagsWithTheirTypes) {
  Tree t;
  ASSERT_EQ(t.run({"--help"}), "");
  const std::string help = t.out.str();
  // The root's help starts with Long, not Short.
  EXPECT_EQ(help.rfind("Long of prog\nsecond line\n\nUsage:\n  prog [flags]\n  prog [command]\n", 0), 0u) << help;
  EXPECT_NE(help.find("  help        Help about any command\n"), std::string::npos) << help;
  EXPECT_NE(help.find("  version     Short of version\n"), std::string::npos) << help;
  EXPECT_EQ(help.find("env"), std::string::npos) << help;
  // Rows share one column with the value type after the long name; a flag without a shorthand is
  // indented to line up.
  EXPECT_NE(help.find("  -c, --config string     Config file.\n"), std::string::npos) << help;
  EXPECT_NE(help.find("      --port int          Port.\n"), std::string::npos) << help;
  EXPECT_NE(help.find("  -v, --verbosity count   Verbosity.\n"), std::string::npos) << help;
  EXPECT_NE(help.find("  -h, --help              help for prog\n"), std::string::npos) << help;
  EXPECT_TRUE(t.ran.empty());

  Tree sub;
  ASSERT_EQ(sub.run({"help", "version"}), "");
  const std::string subHelp = sub.out.str();
  // A command without Long shows its Short, its own -h, and the root's persistent flags under
  // Global Flags.
  EXPECT_EQ(subHelp.rfind("Short of version\n\nUsage:\n  prog version [flags]\n\nFlags:\n  -h, --help   help for version\n\nGlobal Flags:\n", 0), 0u) << subHelp;

  Tree unknown;
  ASSERT_EQ(unknown.run({"help", "nope"}), "");
  EXPECT_EQ(unknown.out.str(), "");
  // An unknown topic is no error: the message and usage go to err and nothing goes to out.
  EXPECT_EQ(unknown.err.str().rfind("Unknown help topic \"nope\"\nUsage:", 0), 0u) << unknown.err.str();
}

}  // namespace
}  // namespace lumora::cmd
