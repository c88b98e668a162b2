// The manager's interactive side: line reading, prompts, confirmation, choosing one of a list,
// passwords with the terminal's echo off, interactive sections and the spinner.
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <cctype>

#include "io/errors.hpp"
#include "io/manager.hpp"

namespace lumora::io {
namespace {

constexpr std::string_view whiteSpace = " \t\n\v\f\r";

// Strips leading and trailing whitespace, including the line feed Readline leaves on a line; an
// all-whitespace input such as "\n" gives an empty string.
std::string trimSpace(std::string_view s) {
  const std::size_t first = s.find_first_not_of(whiteSpace);
  if (first == std::string_view::npos) return "";
  return std::string(s.substr(first, s.find_last_not_of(whiteSpace) - first + 1));
}

// Each byte goes through unsigned char because std::tolower accepts only values representable as
// unsigned char or EOF.
std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A double-quoted form with backslash escapes for quotes, backslashes and unprintable bytes.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Any other control byte and DEL become two-digit hex escapes, so byte 0x01 gives \x01;
        // bytes from 0x80 up are copied unchanged.
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\x{:02x}", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Strips any run of double quotes, single quotes and backticks from both ends, in any mix, so
// "abc' gives abc; quotes inside are kept and a string of only quotes gives an empty string.
std::string trimQuotes(std::string_view s) {
  constexpr std::string_view quotes = "\"'`";
  const std::size_t first = s.find_first_not_of(quotes);
  if (first == std::string_view::npos) return "";
  return std::string(s.substr(first, s.find_last_not_of(quotes) - first + 1));
}

// Runs fn when the object leaves scope, on every return path; the deduction guide lets a lambda be
// passed without naming its type.
template <class F>
struct OnExit {
  F fn;
  ~OnExit() { fn(); }
};
template <class F>
OnExit(F) -> OnExit<F>;

}  // namespace

Result<std::string> Manager::Readline() {
  // lock_ makes whole reads take turns, and the onReadline_ and afterReadline_ hooks run inside it
  // around the read.
  std::lock_guard<std::mutex> hold(lock_);
  onReadline_();
  auto line = in_->ReadLine();
  afterReadline_();
  // A last line cut short by end of input is a failure here and its partial text is dropped; a
  // full line keeps its trailing line feed, which callers compare against.
  if (!line.status) return line.status.error().Wrap("could not read a line");
  return std::move(line.text);
}

// Reads the user's answer, or when not interactive writes the fallback and takes it as the answer.
Result<std::string> Manager::readAnswer(std::string_view fallback) {
  // When not interactive the fallback is echoed so the transcript still shows an answer: "\n" for
  // prompts and confirmations, "y\n" for MustConfirm.
  if (interactive_) return Readline();
  if (auto written = Write(fallback); !written) return written.error();
  return std::string(fallback);
}

Result<std::string> Manager::Prompt(std::string_view message, std::string_view defaultValue) {
  if (format_ != output::PrettyFormat) {
    Sillyf("{} [{}]: \nAutomatically selected {}\n", message, defaultValue, defaultValue);
    return std::string(defaultValue);
  }
  if (auto w = Writef("{} [{}]: ", message, defaultValue); !w) return w.error();
  auto answer = readAnswer("\n");
  if (!answer) return answer.error();
  // A bare Enter, or the echoed "\n" when not interactive, picks the default; any other answer is
  // trimmed, so "  v1 \n" gives "v1".
  if (*answer == "\n") return std::string(defaultValue);
  return trimSpace(*answer);
}

Result<std::string> Manager::PromptLoop(std::string_view message) {
  if (format_ != output::PrettyFormat || !interactive_) return ErrNoInput;
  for (;;) {
    if (auto w = Writef("{}: ", message); !w) return w.error();
    auto line = Readline();
    if (!line) return line.error();
    // Blank lines ask again; a line of only spaces is not "\n" and comes back as an empty string
    // after trimming.
    if (*line != "\n") return trimSpace(*line);
  }
}

Result<bool> Manager::Confirm(std::string_view message, bool defaultYes) {
  std::string options = defaultYes ? "[Y/n]: " : "[y/N]: ";
  const std::string_view word = defaultYes ? "yes" : "no";
  if (format_ != output::PrettyFormat) {
    Sillyf("{} {}\nAutomatically selected {}\n", message, options, word);
    return defaultYes;
  }
  // Without interactivity readAnswer returns "\n", which takes the default on the first pass, so
  // this note is printed once beside the question.
  if (!interactive_) options += fmt::format("\nAutomatically selected {}, non-interactive mode enabled\n", word);
  for (;;) {
    if (auto w = Writef("{} {}", message, options); !w) return w.error();
    auto answer = readAnswer("\n");
    if (!answer) return answer.error();
    // Matching ignores case but not spaces: "YES\n" counts as yes, while " y\n" fails all three
    // checks and gets the invalid-input message.
    const std::string lower = toLower(*answer);
    if (lower == "\n") return defaultYes;
    if (lower == "y\n" || lower == "yes\n") return true;
    if (lower == "n\n" || lower == "no\n") return false;
    if (auto w = Writef("\nInvalid input `{}`, please enter either `y` or `n`\n", trimSpace(*answer)); !w)
      return w.error();
  }
}

Result<void> Manager::MustConfirm(std::string_view message) {
  std::string options = "[y]: ";
  if (format_ != output::PrettyFormat) {
    Sillyf("{} {}\nAutomatically selected yes\n", message, options);
    return {};
  }
  if (!interactive_) options += "\nAutomatically selected yes, non-interactive mode enabled\n";
  for (;;) {
    if (auto w = Writef("{} {}", message, options); !w) return w.error();
    // Interactively the loop repeats until y or yes arrives or reading fails, since no answer
    // declines.
    auto answer = readAnswer("y\n");
    if (!answer) return answer.error();
    const std::string lower = toLower(*answer);
    if (lower == "y\n" || lower == "yes\n") return {};
    if (auto w = Writef("\nInvalid input `{}`, please enter `y` to continue\n", trimSpace(*answer)); !w)
      return w.error();
  }
}

Result<void> Manager::CommitChanges(std::string_view message) {
  // commitChanges_ is the default, so outside the pretty format Confirm returns it unasked and
  // false ends in the format's refusal error.
  auto yes = Confirm(message, commitChanges_);
  if (!yes) return yes.error();
  if (*yes) return {};
  // Any format other than pretty and quiet gets ErrNoConfirmJSON.
  switch (format_) {
    case output::PrettyFormat:
      return ErrNoConfirm;
    case output::QuietFormat:
      return ErrNoConfirmQuiet;
    default:
      return ErrNoConfirmJSON;
  }
}

Result<void> Manager::MustCommitChanges(std::string_view message) { return MustConfirm(message); }

Result<std::string> Manager::PromptSelectOneOf(const std::vector<std::string>& values) {
  if (values.empty()) return Error::New("at least 1 selection value expected, got 0");
  std::string choices;
  for (const auto& v : values) {
    if (!choices.empty()) choices += ", ";
    // Each choice is shown quoted and escaped, so a and b"c are listed as "a", "b\"c".
    choices += quote(v);
  }
  const std::string question = "Please select one of " + choices;
  std::string last;
  // Three wrong answers end in an error naming every choice and the last answer; blank lines don't
  // count, as PromptLoop skips them.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto answer = PromptLoop(question);
    if (!answer) return answer.error();
    // Quotes around the answer are dropped, so typing a choice as displayed, "a", matches a; the
    // comparison is otherwise exact and case-sensitive.
    last = trimQuotes(*answer);
    if (std::find(values.begin(), values.end(), last) != values.end()) return last;
    if (auto p = Println(quote(last) + " is not a valid value"); !p) return p.error();
  }
  return Error::New(fmt::format("one of {} expected, got {}", choices, quote(last)));
}

Result<std::string> Manager::PromptPassword(std::string_view message) {
  if (format_ != output::PrettyFormat || !interactive_) return ErrNoPasswordInput;
  onPromptPassword_();
  // afterPromptPassword_ runs on every return below, the early ones for non-terminals and errors
  // included.
  OnExit after{[this] { afterPromptPassword_(); }};

  if (auto w = Writef("{}: ", message); !w) return w.error();

  const int fd = in_->Fd();
  termios saved{};
  bool changed = false;
  if (!skipTTYChecks_) {
    if (fd < 0) return std::string();  // not an operating-system file, so not a terminal
    if (::tcgetattr(fd, &saved) != 0) {
      // ENOTTY means the descriptor is not a terminal, which, like a negative descriptor, yields
      // an empty password with nothing read; other failures are errors.
      if (errno == ENOTTY) return std::string();
      return Error::FromCode({errno, boost::system::system_category()}).Wrap("could not read the terminal settings");
    }
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Only echo goes off: ICANON and ISIG keep line editing and Ctrl-C, ECHONL still shows the
    // Enter, and ICRNL turns a carriage return into the line feed ReadLine looks for.
    quiet.c_lflag |= ICANON | ISIG | ECHONL;
    quiet.c_iflag |= ICRNL;
    if (::tcsetattr(fd, TCSANOW, &quiet) != 0)
      return Error::FromCode({errno, boost::system::system_category()}).Wrap("could not turn the echo off");
    changed = true;
  }

  auto line = Readline();

  Result<void> restored;
  // The saved settings are put back before either error is reported, so a failed read does not
  // leave echo off; when both fail the read error is returned.
  if (changed && ::tcsetattr(fd, TCSANOW, &saved) != 0)
    restored = Error::FromCode({errno, boost::system::system_category()}).Wrap("could not restore the terminal");
  if (!line) return line.error().Wrap("could not read the password");
  if (!restored) return restored.error();
  return std::move(*line);
}

void Manager::WithInteractive(const std::function<void(bool)>& fn) {
  if (!interactive_) {
    fn(false);
    return;
  }
  // Interactive callers run one at a time; the spinner is stopped first so its thread does not
  // draw over what fn writes.
  std::lock_guard<std::mutex> hold(withInteractiveLock_);
  stopSpinnerIfRunning();
  fn(true);
}

Result<void> Manager::Spin(std::string_view message) {
  if (format_ != output::PrettyFormat) {
    Sillyf("Spin `{}`\n", message);
    return {};
  }
  if (disableSpinner_) return {};
  if (!tty_) return Writef("{}\n", message);
  // A running spinner keeps going and shows this suffix on its next frame, because Start then does
  // nothing and the drawing thread reads the suffix each frame.
  spinner_.SetSuffix(" " + std::string(message));
  spinner_.Start();
  return {};
}

void Manager::StopSpin() { stopSpinnerIfRunning(); }

}  // namespace lumora::io
