/*
 * Resolves a command line against a tree of commands. Execute first rebuilds the generated `help`
 * command and adds -h/--help down the tree. find then walks the leading non-flag words down to the
 * deepest matching sub-command, reading each level with that level's flags. execute parses that
 * command's flags, runs the nearest PersistentPreRun, then its Run. A stray word at a root with
 * sub-commands becomes an error with suggestions from edit distance or prefix, and UsageText and
 * HelpText build the help output from the same tree.
 */
#include "cmd/command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ostream>

namespace lumora::cmd {
namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Edit distance (insert, delete, substitute, each costing 1) kept in a single row: diagonal holds
// the previous row's value at j-1 before it is overwritten. For example "stauts" against "status"
// differs only at positions 4 and 5, so the distance is 2.
std::size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Inclusive: a distance of exactly 2 is still suggested.
constexpr std::size_t suggestionsMaxDistance = 2;

Error unknownCommand(const std::string& word, const Command& cmd, const std::vector<std::string>& suggestions) {
  std::string message = fmt::format("unknown command {:?} for {:?}", word, cmd.CommandPath());
  if (!suggestions.empty()) {
    message += "\n\nDid you mean this?\n";
    for (const auto& s : suggestions) message += "\t" + s + "\n";
  }
  return Error::Plain(std::move(message));
}

// Positions of the words in args that are neither flags nor flag values, as far as the flags of
// one command tell. A flag this command does not know is taken to have a value unless given with
// "=": its own parse then reports it.
std::vector<std::size_t> wordPositions(const std::vector<std::string>& args, const FlagSet& flags) {
  std::vector<std::size_t> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // Nothing after "--" is taken as a sub-command name, even if it looks like one.
    if (s == "--") break;
    if (s.rfind("--", 0) == 0) {
      if (s.find('=') != std::string::npos) continue;
      const Flag* f = flags.Find(s.substr(2));
      // Skips the next argument as this flag's value, so in "--config sub" the word "sub" is not
      // read as a command name.
      if (!f || f->TakesValue()) ++i;
      continue;
    }
    if (s.size() >= 2 && s[0] == '-') {
      // Walks a cluster like "-vc": boolean shorthands go on to the next character, and the first
      // unknown or value-taking one ends the scan.
      for (std::size_t j = 1; j < s.size(); ++j) {
        const Flag* f = flags.FindShort(s[j]);
        if (!f || f->TakesValue()) {
          if (j + 1 == s.size()) ++i;  // "-c value"
          break;                       // otherwise the rest of this word is the value
        }
      }
      continue;
    }
    // A lone "-" is not counted as a word here.
    if (!s.empty() && s[0] != '-') words.push_back(i);
  }
  return words;
}

std::string rightPad(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

std::string flagUsages(const std::vector<const Flag*>& flags) {
  std::vector<std::string> heads;
  std::size_t widest = 0;
  for (const Flag* f : flags) {
    // Both prefixes are eight characters wide ("  -h, --" and "      --"), so long names line up
    // whether or not a flag has a shorthand.
    std::string head = f->Shorthand ? fmt::format("  -{}, --{}", f->Shorthand, f->Name) : "      --" + f->Name;
    // Non-boolean flags show their value type after the name, e.g. "--port int".
    if (f->Value->Type() != "bool") head += " " + f->Value->Type();
    widest = std::max(widest, head.size());
    heads.push_back(std::move(head));
  }
  std::string out;
  // Every head is padded to the widest one, so all the usage texts start in the same column.
  for (std::size_t i = 0; i < flags.size(); ++i)
    out += rightPad(heads[i], widest) + "   " + flags[i]->Usage + "\n";
  return out;
}

}  // namespace

Command& Command::AddCommand(std::unique_ptr<Command> sub) {
  // The back pointer lets CommandPath, InheritedFlags and the pre-run lookup walk upward. The tree
  // owns the sub-command from here on.
  sub->parent_ = this;
  commands_.push_back(std::move(sub));
  return *commands_.back();
}

std::string Command::Name() const { return Use.substr(0, Use.find(' ')); }

std::string Command::CommandPath() const {
  return parent_ ? parent_->CommandPath() + " " + Name() : Name();
}

std::vector<const Flag*> Command::LocalFlags() const {
  std::vector<const Flag*> out;
  // The persistent flags come before the local set (-h/--help), matching the order that help
  // prints.
  for (const auto& f : persistentFlags_.All()) out.push_back(&f);
  for (const auto& f : localFlags_.All()) out.push_back(&f);
  return out;
}

std::vector<const Flag*> Command::InheritedFlags() const {
  std::vector<const Flag*> out;
  // Nearest ancestor first, up to the root.
  for (const Command* p = parent_; p; p = p->parent_)
    for (const auto& f : p->persistentFlags_.All()) out.push_back(&f);
  return out;
}

FlagSet Command::allFlags() const {
  FlagSet all;
  // A fresh copy: this command's own flags first, then every ancestor's persistent ones.
  for (const Flag* f : LocalFlags()) all.Add(*f);
  for (const Flag* f : InheritedFlags()) all.Add(*f);
  return all;
}

bool Command::isAvailable() const {
  // Neither hidden commands nor the help command count. A command without Run counts only if some
  // descendant does.
  if (Hidden || isHelpCommand_) return false;
  return Run || std::any_of(commands_.begin(), commands_.end(), [](const auto& c) { return c->isAvailable(); });
}

std::vector<std::string> Command::SuggestionsFor(const std::string& word) const {
  std::vector<std::string> out;
  const std::string typed = lower(word);
  for (const auto& c : commands_) {
    if (!c->isAvailable()) continue;
    const std::string name = lower(c->Name());
    // The prefix test catches short inputs that are too far in edit distance: "ver" is 4 edits
    // from "version" but still suggested.
    if (editDistance(name, typed) <= suggestionsMaxDistance || name.rfind(typed, 0) == 0) out.push_back(c->Name());
  }
  return out;
}

void Command::addHelpFlag() {
  // Returns early, children included, once this command has a help flag, so a repeated Execute
  // adds nothing twice. The flag writes into help_ through the BoolValue.
  if (localFlags_.Find("help")) return;
  localFlags_.Add(Flag{.Name = "help", .Shorthand = 'h', .Usage = "help for " + Name(),
                       .Value = std::make_shared<BoolValue>(help_)});
  for (auto& c : commands_) c->addHelpFlag();
}

void Command::addHelpCommand(std::ostream& out, std::ostream& err) {
  // Drops a help command from an earlier Execute. Because it is rebuilt each time, the streams it
  // captures are always those of the current call. A command with no sub-commands gets none.
  std::erase_if(commands_, [](const auto& c) { return c->isHelpCommand_; });
  if (commands_.empty()) return;
  auto help = std::make_unique<Command>();
  help->Use = "help [command]";
  help->Short = "Help about any command";
  help->Long = fmt::format("Help shows the help of any command.\nType {} help [command] for its details.", Name());
  help->isHelpCommand_ = true;
  help->Run = [root = this, &out, &err](Command&, const std::vector<std::string>& args) -> Result<void> {
    auto found = root->find(args);
    if (!found) {
      std::string topic;
      // Joins the topic words with single spaces for the message. An unknown topic prints to err
      // and still returns success.
      for (const auto& a : args) topic += (topic.empty() ? "" : " ") + a;
      err << fmt::format("Unknown help topic {:?}\n", topic) << root->UsageText();
      return {};
    }
    out << found->cmd->HelpText();
    return {};
  };
  AddCommand(std::move(help));
}

Result<Command::Found> Command::find(const std::vector<std::string>& args) {
  Command* cmd = this;
  std::vector<std::string> rest = args;
  for (;;) {
    // Word positions are recomputed at each level, because each command knows a different set of
    // value-taking flags.
    const auto words = wordPositions(rest, cmd->allFlags());
    if (words.empty()) break;
    const auto it = std::find_if(cmd->commands_.begin(), cmd->commands_.end(),
                                 [&](const auto& c) { return c->Name() == rest[words[0]]; });
    if (it == cmd->commands_.end()) break;
    // Removes the matched name, so only flags and the command's own words remain for it.
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(words[0]));
    cmd = it->get();
  }
  // A root with sub-commands takes no words of its own: a leftover one is a mistyped command.
  if (!cmd->parent_ && !cmd->commands_.empty()) {
    const auto words = wordPositions(rest, cmd->allFlags());
    // Only the first stray word is reported, together with its suggestions.
    if (!words.empty()) return unknownCommand(rest[words[0]], *cmd, cmd->SuggestionsFor(rest[words[0]]));
  }
  return Found{cmd, std::move(rest)};
}

Result<void> Command::execute(const std::vector<std::string>& args, std::ostream& out) {
  // Reset on each run, because the help flag's value outlives a single Execute.
  help_ = false;
  auto words = allFlags().Parse(args);
  if (!words) return words.error();
  if (help_) {
    out << HelpText();
    return {};
  }
  // The first leftover word is reported as an unknown command, with no suggestions.
  if (NoArgs && !words->empty()) return unknownCommand(words->front(), *this, {});
  // Only the nearest hook runs, searching from this command upward. Its failure stops the run
  // before Run.
  for (Command* p = this; p; p = p->parent_) {
    if (!p->PersistentPreRun) continue;
    if (auto done = p->PersistentPreRun(*this, *words); !done) return done.error();
    break;
  }
  if (Run) return Run(*this, *words);
  // A command with no action shows its help and succeeds.
  out << HelpText();
  return {};
}

Result<void> Command::Execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // The help command is added before the help flags, so the recursive addHelpFlag gives the new
  // help command its own -h too.
  addHelpCommand(out, err);
  addHelpFlag();
  auto found = find(args);
  if (!found) return found.error();
  return found->cmd->execute(found->args, out);
}

std::string Command::UsageText() const {
  std::vector<const Command*> listed;
  for (const auto& c : commands_)
    if (c->isAvailable() || c->isHelpCommand_) listed.push_back(c.get());
  std::sort(listed.begin(), listed.end(), [](auto* a, auto* b) { return a->Name() < b->Name(); });
  const bool hasSubs = std::any_of(listed.begin(), listed.end(), [](auto* c) { return c->isAvailable(); });
  const auto local = LocalFlags();
  const auto inherited = InheritedFlags();

  std::string s = "Usage:\n";
  // The direct usage line appears only for runnable commands, and uses the full Use text so the
  // argument form shows.
  if (Run) {
    s += "  " + (parent_ ? parent_->CommandPath() + " " + Use : Use);
    if (!local.empty() || !inherited.empty()) s += " [flags]";
    s += "\n";
  }
  if (hasSubs) s += "  " + CommandPath() + " [command]\n";
  if (hasSubs) {
    // Names are padded to at least 11 columns, or to the longest listed name.
    std::size_t pad = 11;
    for (auto* c : listed) pad = std::max(pad, c->Name().size());
    s += "\nAvailable Commands:\n";
    for (auto* c : listed) s += "  " + rightPad(c->Name(), pad) + " " + c->Short + "\n";
  }
  if (!local.empty()) s += "\nFlags:\n" + flagUsages(local);
  if (!inherited.empty()) s += "\nGlobal Flags:\n" + flagUsages(inherited);
  if (hasSubs) s += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n", CommandPath());
  return s;
}

std::string Command::HelpText() const {
  std::string text = Long.empty() ? Short : Long;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text.empty() ? UsageText() : text + "\n\n" + UsageText();
}

}  // namespace lumora::cmd
