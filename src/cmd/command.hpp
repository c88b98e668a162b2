// The command tree: commands with sub-commands, the root's persistent flags, one pre-run hook,
// argument checks, a generated `help` command and -h/--help on every command. It never prints an
// error or usage text itself: every failure comes back from Execute for the caller to print once.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "cmd/flag.hpp"
#include "util/error.hpp"

namespace lumora::cmd {

class Command {
 public:
  using Action = std::function<Result<void>(Command& cmd, const std::vector<std::string>& args)>;

  std::string Use;    // the name, then how arguments are written: "help [command]"
  std::string Short;  // one line, shown in lists of commands
  std::string Long;   // shown at the top of the command's help; Short when empty
  bool Hidden = false;  // runs, but is neither listed nor suggested
  bool NoArgs = false;  // any word left after the flags is an unknown command
  Action Run;
  // Runs before the action of this command and of every command below it (the nearest wins).
  Action PersistentPreRun;

  Command() = default;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  Command& AddCommand(std::unique_ptr<Command> sub);
  // Accepted by this command and every command below it.
  void AddPersistentFlag(Flag f) { persistentFlags_.Add(std::move(f)); }

  std::string Name() const;         // the first word of Use
  std::string CommandPath() const;  // the names from the root down: "orvanthedb-lumora version"
  Command* Parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& Commands() const { return commands_; }
  const FlagSet& PersistentFlags() const { return persistentFlags_; }
  // Shown in help, in this order: the command's own (its persistent ones and -h) and its ancestors'.
  std::vector<const Flag*> LocalFlags() const;
  std::vector<const Flag*> InheritedFlags() const;

  // Runs the tree (this must be the root) on the arguments after the program name. Help output
  // goes to out, the complaint about an unknown help topic to err.
  Result<void> Execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

  // The visible sub-commands within edit distance 2 of word (ignoring case) or starting with it.
  std::vector<std::string> SuggestionsFor(const std::string& word) const;
  std::string HelpText() const;
  std::string UsageText() const;

 private:
  struct Found {
    Command* cmd;
    std::vector<std::string> args;  // the arguments left for its flags and its own words
  };
  Result<Found> find(const std::vector<std::string>& args);
  Result<void> execute(const std::vector<std::string>& args, std::ostream& out);
  void addHelpCommand(std::ostream& out, std::ostream& err);
  void addHelpFlag();
  FlagSet allFlags() const;
  bool isAvailable() const;

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> commands_;
  FlagSet persistentFlags_;
  FlagSet localFlags_;  // -h/--help
  bool help_ = false;
  bool isHelpCommand_ = false;
};

}  // namespace lumora::cmd
