// The console manager: the one door to the terminal and the log file. Writes command output in
// the chosen format, log lines at three levels with time and caller, masks sensitive strings,
// and asks the user (prompts, passwords, confirmation) with a spinner for long work.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "io/logger.hpp"
#include "io/output/formatter.hpp"
#include "io/reader.hpp"
#include "io/sensitive_data_filter.hpp"
#include "io/spinner.hpp"
#include "io/writer.hpp"
#include "util/error.hpp"

namespace lumora::io {

// What VerboseJSONFormat writes: the result's JSON bytes ("output", as Base64 text) and the
// messages collected so far ("messages", a list even when empty).
struct VerboseJSON {
  std::string Output;
  std::vector<std::string> Msg;
};

class Manager final : public LoggerWriter {
 public:
  // in is used as is when it is a BufferedReader of 4096 bytes or more, else wrapped in one.
  Manager(std::shared_ptr<Reader> in, std::shared_ptr<Writer> out, std::shared_ptr<Writer> logOutput);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Swaps both writers under the lock; tty follows out only when out is an OS file.
  void SetOutput(std::shared_ptr<Writer> out, std::shared_ptr<Writer> logOutput);

  // Settings: read and written without a lock, so set them before other threads use the manager.
  void SetVerbosity(int maxLogLevel) { maxLogLevel_ = maxLogLevel; }
  bool IsVerbose() const { return maxLogLevel_ > levelSilent; }
  output::Format GetFormat() const { return format_; }
  void SetFormat(output::Format f) { format_ = f; }
  bool IsInteractive() const { return interactive_; }
  void SetInteractive(bool interactive) { interactive_ = interactive; }
  bool GetCommitChanges() const { return commitChanges_; }
  void SetCommitChanges(bool commit) { commitChanges_ = commit; }
  bool IsTTY() const { return tty_; }
  void SetTTY(bool tty) { tty_ = tty; }
  bool IsSpinnerDisabled() const { return disableSpinner_; }
  void SetDisableSpinner(bool disable) { disableSpinner_ = disable; }
  void TestOnlySkipTTYChecks(bool skip = true) { skipTTYChecks_ = skip; }

  // Hooks around line and password reading. The Readline hooks run under the output lock, so
  // they must not write through the manager.
  void OnReadline(std::function<void()> hook) { onReadline_ = std::move(hook); }
  void AfterReadline(std::function<void()> hook) { afterReadline_ = std::move(hook); }
  void OnPromptPassword(std::function<void()> hook) { onPromptPassword_ = std::move(hook); }
  void AfterPromptPassword(std::function<void()> hook) { afterPromptPassword_ = std::move(hook); }

  // Masking: non-empty strings become "*****" in output (HideFromOut), log lines (HideFromLog)
  // or both (Hide). No lock: add them before other threads write.
  void Hide(const std::vector<std::string>& strings);
  void HideFromOut(const std::vector<std::string>& strings);
  void HideFromLog(const std::vector<std::string>& strings);

  // Logging (Logf, Debugf, Sillyf come from Logger).
  bool LogEnabled(int level) const override { return maxLogLevel_.load(std::memory_order_relaxed) >= level; }
  void WriteLogLine(int level, const std::source_location& where, std::string_view message) override;

  // Output: masked with the output set, written whole under the lock; stops the spinner.
  Result<std::size_t> Write(std::string_view bytes) override;
  template <class... A>
  Result<void> Writef(fmt::format_string<A...> f, A&&... args) {
    auto n = Write(fmt::format(f, std::forward<A>(args)...));
    if (!n) return n.error();
    return {};
  }
  // In PrettyFormat the message and a line feed; otherwise logged at the silly level.
  Result<void> Println(std::string_view message);
  // Also collects the message for VerboseJSONFormat.
  Result<void> PrintlnWithJSON(std::string_view message);
  Result<void> Succeed(std::string_view message);  // "✓ message"
  Result<void> Fail(std::string_view message);     // "✘ message"
  Result<void> Warn(std::string_view message);     // "WARNING: message"
  Result<void> WarnWithJSON(std::string_view message);
  // Writes a command's result in the current format; a format it cannot render prints nothing.
  Result<void> Output(output::Formatter& result);
  const std::vector<std::string>& JSONMessages() const { return jsonMessages_; }

  // Prompts. Outside PrettyFormat or when not interactive they never wait for the user.
  Result<std::string> Readline();  // keeps the line feed
  Result<std::string> Prompt(std::string_view message, std::string_view defaultValue);
  Result<std::string> PromptLoop(std::string_view message);
  Result<bool> Confirm(std::string_view message, bool defaultYes);
  Result<void> MustConfirm(std::string_view message);
  Result<void> CommitChanges(std::string_view message);
  Result<void> MustCommitChanges(std::string_view message);
  Result<std::string> PromptSelectOneOf(const std::vector<std::string>& values);
  // Reads with the terminal's echo off; the text keeps its line feed. Not a terminal: empty text.
  Result<std::string> PromptPassword(std::string_view message);
  // Runs fn(true) holding the terminal when interactive, else fn(false).
  void WithInteractive(const std::function<void(bool)>& fn);

  // The spinner: a plain line when the output is not a terminal; nothing when disabled.
  Result<void> Spin(std::string_view message);
  void StopSpin();

 private:
  Result<std::string> readAnswer(std::string_view fallback);
  void stopSpinnerIfRunning();

  std::mutex lock_;  // every write to out and log, swapping them, reading a line
  std::shared_ptr<BufferedReader> in_;
  std::shared_ptr<Writer> out_;
  std::shared_ptr<Writer> logOut_;
  Spinner spinner_;
  bool disableSpinner_ = false;
  std::atomic<int> maxLogLevel_ = levelSilent;  // read by every log call on any thread
  output::Format format_ = output::PrettyFormat;
  bool interactive_ = true;
  bool commitChanges_ = false;
  bool tty_ = false;
  bool skipTTYChecks_ = false;
  std::vector<std::string> jsonMessages_;
  std::mutex withInteractiveLock_;
  SensitiveDataFilter outFilter_;
  SensitiveDataFilter logFilter_;
  std::function<void()> onReadline_ = [] {};
  std::function<void()> afterReadline_ = [] {};
  std::function<void()> onPromptPassword_ = [] {};
  std::function<void()> afterPromptPassword_ = [] {};
};

std::unique_ptr<Manager> NewManager(std::shared_ptr<Reader> in, std::shared_ptr<Writer> out,
                                    std::shared_ptr<Writer> logOutput);
// The manager on standard input, output and error.
std::unique_ptr<Manager> NewStdManager();

}  // namespace lumora::io
