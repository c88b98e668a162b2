/*
 * Draws from a background thread: Start launches run, which under mu_ erases the previous frame,
 * writes glyph and suffix, then waits on wake_ one interval; Stop sets stopping_, wakes and joins
 * the thread and erases the last frame. Setters take the same mutex, so changes show on the next
 * frame.
 */
#include "io/spinner.hpp"

namespace lumora::io {
namespace {

std::size_t countChars(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char b : text)
    if ((b & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

Spinner::~Spinner() { Stop(); }

void Spinner::SetWriter(std::shared_ptr<Writer> out) {
  std::lock_guard<std::mutex> hold(mu_);
  out_ = std::move(out);
}

void Spinner::SetSuffix(std::string suffix) {
  std::lock_guard<std::mutex> hold(mu_);
  suffix_ = std::move(suffix);
}

void Spinner::SetColor(bool color) {
  std::lock_guard<std::mutex> hold(mu_);
  color_ = color;
}

bool Spinner::Active() const {
  std::lock_guard<std::mutex> hold(mu_);
  return active_;
}

void Spinner::Start() {
  std::lock_guard<std::mutex> hold(mu_);
  if (active_) return;
  active_ = true;
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
}

void Spinner::Stop() {
  std::thread drawing;
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (!active_ || stopping_) return;
    stopping_ = true;
    drawing = std::move(thread_);
  }
  wake_.notify_all();
  // The join runs without mu_, which run must take again to see stopping_ and return; stopping_
  // also makes a concurrent second Stop return at once.
  drawing.join();
  std::lock_guard<std::mutex> hold(mu_);
  eraseLocked();
  active_ = false;
  stopping_ = false;
}

// One backspace per character, as many deletes, then carriage return and erase to end of line.
void Spinner::eraseLocked() {
  if (lastChars_ == 0 || !out_) return;
  std::string erase(lastChars_, '\b');
  erase.append(lastChars_, '\x7f');
  erase += "\r\x1b[K";
  (void)out_->Write(erase);  // a terminal that cannot be drawn on just shows no spinner
  lastChars_ = 0;
}

void Spinner::run() {
  std::unique_lock<std::mutex> hold(mu_);
  for (; !stopping_; frame_ = (frame_ + 1) % SpinnerCharset.size()) {
    eraseLocked();
    const std::string_view glyph = SpinnerCharset[frame_];
    std::string text = color_ ? "\x1b[37m" + std::string(glyph) + "\x1b[0m" : std::string(glyph);
    text += suffix_ + " ";
    if (out_) {
      (void)out_->Write(text);
      // Color escapes take no columns, so only glyph, suffix and the trailing space are counted.
      lastChars_ = countChars(glyph) + countChars(suffix_) + 1;
    }
    wake_.wait_for(hold, SpinnerFrameInterval, [this] { return stopping_; });
  }
}

}  // namespace lumora::io
