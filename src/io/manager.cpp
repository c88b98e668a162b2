/*
 * Implements the console manager. Every output write and log line passes through one mutex, is
 * masked by its own SensitiveDataFilter, and pauses a running spinner, which shares the terminal.
 * Output calls branch on the current format: pretty text is written, other formats send messages
 * to the silly log level, and VerboseJSONFormat also collects them for Output to wrap with the
 * result. Log lines are checked against the atomic verbosity before any formatting. Settings and
 * filters have no lock, so they must be set before threads share the manager.
 */
#include "io/manager.hpp"

#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdlib>
#include <ctime>

#include "io/output/errors.hpp"
#include "io/output/json.hpp"

namespace lumora::io {
namespace {

// Only the debug and silly levels get a prefix; verbose lines start directly with the date.
constexpr std::string_view levelPrefix(int level) {
  switch (level) {
    case levelDebug:
      return "Debug ";
    case levelSilly:
      return "Silly ";
    default:
      return "";
  }
}

// Keeps what follows the last slash, so "src/io/manager.cpp" gives "manager.cpp", and a path
// without a slash is kept whole.
std::string_view baseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "YYYY/MM/DD hh:mm:ss " in local time.
std::string localDateTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  // With a four-digit year the format yields 20 characters, well inside the buffer; strftime
  // returns 0 on overflow, which would leave an empty stamp.
  const std::size_t n = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(text, n);
}

// Standard padded Base64. Each full 3-byte group becomes 4 characters, and a 1- or 2-byte tail
// becomes 4 characters ending in "==" or "=". For example, 4 input bytes give 8 characters,
// matching the reserve of (4 + 2) / 3 * 4.
std::string base64(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Bytes are widened as unsigned so values above 0x7F do not sign-extend into the upper bits of
    // the 24-bit group.
    const auto v = (std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16) |
                   (std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                   std::uint32_t(static_cast<unsigned char>(bytes[i + 2]));
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) v |= std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    // A single tail byte carries only 12 bits, so its third character is padding too.
    out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

boost::json::value toJSON(const VerboseJSON& v) {
  boost::json::array messages;
  for (const auto& m : v.Msg) messages.emplace_back(m);
  return boost::json::object{{"output", base64(v.Output)}, {"messages", std::move(messages)}};
}

// Colours need a terminal, NO_COLOR not set at all (any value, even empty, turns them off), and
// TERM either unset or other than "dumb".
bool terminalShowsColours(int fd) {
  if (fd < 0 || !::isatty(fd)) return false;
  const char* term = std::getenv("TERM");
  return std::getenv("NO_COLOR") == nullptr && (term == nullptr || std::string_view(term) != "dumb");
}

}  // namespace

Manager::Manager(std::shared_ptr<Reader> in, std::shared_ptr<Writer> out, std::shared_ptr<Writer> logOutput)
    : spinner_(out) {
  // A BufferedReader smaller than the default size is wrapped in a new default-sized one rather
  // than used directly.
  auto buffered = std::dynamic_pointer_cast<BufferedReader>(in);
  if (buffered && buffered->Size() >= BufferedReader::DefaultSizeBytes)
    in_ = std::move(buffered);
  else
    in_ = std::make_shared<BufferedReader>(std::move(in));
  SetOutput(std::move(out), std::move(logOutput));
}

Manager::~Manager() { spinner_.Stop(); }

void Manager::SetOutput(std::shared_ptr<Writer> out, std::shared_ptr<Writer> logOutput) {
  std::lock_guard<std::mutex> hold(lock_);
  // A writer without an OS descriptor (negative fd) leaves tty_ and the spinner's colour setting
  // as they were.
  if (const int fd = out->Fd(); fd >= 0) {
    tty_ = ::isatty(fd) == 1;
    spinner_.SetColor(terminalShowsColours(fd));
  }
  spinner_.SetWriter(out);
  out_ = std::move(out);
  logOut_ = std::move(logOutput);
}

void Manager::Hide(const std::vector<std::string>& strings) {
  outFilter_.Add(strings);
  logFilter_.Add(strings);
}
void Manager::HideFromOut(const std::vector<std::string>& strings) { outFilter_.Add(strings); }
void Manager::HideFromLog(const std::vector<std::string>& strings) { logFilter_.Add(strings); }

void Manager::WriteLogLine(int level, const std::source_location& where, std::string_view message) {
  // Checked again because WriteLogLine is public and can be called directly, without Logger's own
  // level check.
  if (!LogEnabled(level)) return;
  std::lock_guard<std::mutex> hold(lock_);
  std::string line(levelPrefix(level));
  line += localDateTime();
  line += fmt::format("{}:{} ", baseName(where.file_name()), where.line());
  line += logFilter_.Hide(message);
  // Adds a line feed only when the message lacks one, so the "{}\n" lines logged by Println are
  // not double-spaced.
  if (line.empty() || line.back() != '\n') line += '\n';
  // The spinner shares the terminal: take it away for the line, then let it go on.
  const bool spinning = !disableSpinner_ && spinner_.Active();
  if (spinning) spinner_.Stop();
  (void)logOut_->Write(line);  // a log line that cannot be written is dropped
  if (spinning) spinner_.Start();
}

void Manager::stopSpinnerIfRunning() {
  if (!disableSpinner_ && spinner_.Active()) spinner_.Stop();
}

// Unlike WriteLogLine, a spinner stopped here is not restarted.
Result<std::size_t> Manager::Write(std::string_view bytes) {
  std::lock_guard<std::mutex> hold(lock_);
  stopSpinnerIfRunning();
  return out_->Write(outFilter_.Hide(bytes));
}

Result<void> Manager::Println(std::string_view message) {
  // In other formats nothing reaches out_; the message is only logged, and it shows only when
  // verbosity reaches the silly level.
  if (format_ == output::PrettyFormat) return Writef("{}\n", message);
  Sillyf("{}\n", message);
  return {};
}

Result<void> Manager::PrintlnWithJSON(std::string_view message) {
  // The stored copy gets its own line feed, because Println adds one only when it writes.
  if (format_ == output::VerboseJSONFormat) jsonMessages_.push_back(std::string(message) + "\n");
  return Println(message);
}

Result<void> Manager::Succeed(std::string_view message) {
  if (format_ == output::PrettyFormat) return Writef("✓ {}\n", message);
  Sillyf("✓ {}\n", message);
  return {};
}

Result<void> Manager::Fail(std::string_view message) {
  if (format_ == output::PrettyFormat) return Writef("✘ {}\n", message);
  Sillyf("✘ {}\n", message);
  return {};
}

// Warnings take the same path as Println, so outside PrettyFormat they are only logged.
Result<void> Manager::Warn(std::string_view message) { return Println(fmt::format("WARNING: {}", message)); }

Result<void> Manager::WarnWithJSON(std::string_view message) {
  return PrintlnWithJSON(fmt::format("WARNING: {}", message));
}

Result<void> Manager::Output(output::Formatter& result) {
  if (format_ == output::VerboseJSONFormat) {
    // Verbose JSON asks the result for plain JSON and wraps it. A result without a JSON rendering
    // prints nothing, as in the other formats.
    auto json = result.Format(output::JSONFormat);
    if (!json && json.error().Is(output::ErrUnsupportedFormat)) return {};
    if (!json) return json.error();
    // The messages are copied, not moved, so jsonMessages_ keeps every message and each later
    // Output repeats the earlier ones.
    const VerboseJSON record{.Output = std::move(*json), .Msg = jsonMessages_};
    auto text = output::MarshalJSON(toJSON(record));
    if (!text) return text.error();
    // Goes through Write, so the wrapped text is masked and written under the lock like any other
    // output.
    auto written = Write(*text);
    if (!written) return written.error();
    return {};
  }
  auto bytes = result.Format(format_);
  if (!bytes && bytes.error().Is(output::ErrUnsupportedFormat)) return {};
  if (!bytes) return bytes.error();
  auto written = Write(*bytes);
  if (!written) return written.error();
  return {};
}

std::unique_ptr<Manager> NewManager(std::shared_ptr<Reader> in, std::shared_ptr<Writer> out,
                                    std::shared_ptr<Writer> logOutput) {
  return std::make_unique<Manager>(std::move(in), std::move(out), std::move(logOutput));
}

std::unique_ptr<Manager> NewStdManager() {
  // Log lines go to standard error, leaving standard output for results.
  return std::make_unique<Manager>(std::make_shared<FdReader>(STDIN_FILENO), std::make_shared<FdWriter>(STDOUT_FILENO),
                                   std::make_shared<FdWriter>(STDERR_FILENO));
}

}  // namespace lumora::io
