// A terminal progress spinner: a thread of its own draws the next frame every 100 ms, erasing
// the previous one. It writes straight to its writer, unmasked and without the manager's lock.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "io/writer.hpp"

namespace lumora::io {

inline constexpr std::array<std::string_view, 10> SpinnerCharset = {"⠋", "⠙", "⠹", "⠸", "⠼",
                                                                    "⠴", "⠦", "⠧", "⠇", "⠏"};
inline constexpr std::chrono::milliseconds SpinnerFrameInterval{100};

class Spinner {
 public:
  explicit Spinner(std::shared_ptr<Writer> out) : out_(std::move(out)) {}
  ~Spinner();
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  void SetWriter(std::shared_ptr<Writer> out);
  void SetSuffix(std::string suffix);
  void SetColor(bool color);  // the frame in white
  // Starting a running spinner changes nothing.
  void Start();
  // Erases the last frame and ends the drawing thread; stopping a stopped spinner does nothing.
  void Stop();
  bool Active() const;

 private:
  void run();
  void eraseLocked();

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::shared_ptr<Writer> out_;
  std::string suffix_;
  bool color_ = false;
  bool active_ = false;
  bool stopping_ = false;
  std::size_t lastChars_ = 0;  // characters of the frame text on screen
  std::size_t frame_ = 0;      // the next frame; a restart goes on where the last run ended
  std::thread thread_;
};

}  // namespace lumora::io
