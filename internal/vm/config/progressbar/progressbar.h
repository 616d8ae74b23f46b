// A progress bar on standard error: counters, the bar, the percentage and
// the speed, redrawn every 200 ms by a thread of its own while it runs. It
// is drawn only when standard error is a terminal; otherwise it is static
// and starting or finishing it prints nothing. The counters are atomic, so
// several tasks may move the bar at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/foundation/base/error.h"
#include "internal/foundation/base/stream.h"

namespace tolv::vm::config::progressbar {

class ProgressBar {
 public:
  // A bar over total units (-1: unknown), counting bytes.
  static base::Result<std::unique_ptr<ProgressBar>> New(int64_t total);
  // The same drawing into out instead of standard error, for tests.
  static std::unique_ptr<ProgressBar> NewTo(int64_t total, std::function<void(std::string_view)> out);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void Start();
  void Finish();
  void SetCurrent(int64_t n) { current_.store(n); }
  // Adds n to the current count.
  void Update(int64_t n) { current_.fetch_add(n); }
  void SetBytes(bool on) { bytes_ = on; }
  void SetStatic(bool on) { static_ = on; }
  void SetWidth(int columns) { width_ = columns; }
  int64_t current() const { return current_.load(); }
  int64_t total() const { return total_; }
  bool is_static() const { return static_; }
  // The bar's line as it is drawn now (without the carriage return).
  std::string Render() const;

  // Passes reads of inner through and adds what they returned to the count.
  std::unique_ptr<base::Reader> ProxyReader(base::Reader& inner);

 private:
  ProgressBar(int64_t total, std::function<void(std::string_view)> out);
  void Loop();

  const int64_t total_;
  std::atomic<int64_t> current_{0};
  bool bytes_ = false;
  bool static_ = false;
  int width_ = 80;
  std::function<void(std::string_view)> out_;
  std::chrono::steady_clock::time_point started_{};
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  std::thread thread_;
};

// True when the bar would be drawn: standard error is a terminal.
bool ShowProgress();

// A byte quantity as the bar shows it: "512 B", "1.50 KiB", "3.00 GiB".
std::string FormatBytes(int64_t n);

}  // namespace tolv::vm::config::progressbar
