#include "internal/vm/config/progressbar/progressbar.h"

#include <unistd.h>

#include <cstdio>

namespace tolv::vm::config::progressbar {
namespace {

constexpr auto kInterval = std::chrono::milliseconds(200);

class Proxy final : public base::Reader {
 public:
  Proxy(base::Reader& inner, ProgressBar& bar) : inner_(inner), bar_(bar) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    auto r = inner_.Read(buf, n);
    if (r && *r > 0) bar_.Update(static_cast<int64_t>(*r));
    return r;
  }

 private:
  base::Reader& inner_;
  ProgressBar& bar_;
};

void WriteStderr(std::string_view s) { (void)!::write(STDERR_FILENO, s.data(), s.size()); }

}  // namespace

bool ShowProgress() { return ::isatty(STDERR_FILENO) == 1; }

std::string FormatBytes(int64_t n) {
  if (n < 0) return "?";
  static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(n);
  int u = 0;
  while (v >= 1024 && u < 6) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  if (u == 0) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
  } else {
    std::snprintf(buf, sizeof buf, "%.2f %s", v, units[u]);
  }
  return buf;
}

ProgressBar::ProgressBar(int64_t total, std::function<void(std::string_view)> out)
    : total_(total), out_(std::move(out)) {}

base::Result<std::unique_ptr<ProgressBar>> ProgressBar::New(int64_t total) {
  std::unique_ptr<ProgressBar> bar(new ProgressBar(total, WriteStderr));
  bar->SetBytes(true);
  if (!ShowProgress()) bar->SetStatic(true);
  bar->SetWidth(80);
  return bar;
}

std::unique_ptr<ProgressBar> ProgressBar::NewTo(int64_t total, std::function<void(std::string_view)> out) {
  std::unique_ptr<ProgressBar> bar(new ProgressBar(total, std::move(out)));
  bar->SetBytes(true);
  return bar;
}

ProgressBar::~ProgressBar() { Finish(); }

std::string ProgressBar::Render() const {
  int64_t cur = current_.load();
  auto fmt = [&](int64_t v) { return bytes_ ? FormatBytes(v) : std::to_string(v); };
  std::string counters = fmt(cur) + " / " + (total_ < 0 ? std::string("?") : fmt(total_));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  std::string speed = (secs > 0 ? FormatBytes(static_cast<int64_t>(static_cast<double>(cur) / secs)) : "0 B") + "/s";
  std::string pct = total_ > 0 ? std::to_string(std::min<int64_t>(100, cur * 100 / total_)) + "%" : "?%";
  int room = width_ - static_cast<int>(counters.size() + pct.size() + speed.size()) - 6;
  if (room < 10) room = 10;
  int filled = total_ > 0 ? static_cast<int>(std::min<int64_t>(room, cur * room / total_)) : 0;
  std::string bar = "\x1b[32m" + std::string(filled, '=') + std::string(room - filled, '-') + "\x1b[0m";
  return counters + " [" + bar + "] " + pct + " " + speed;
}

void ProgressBar::Start() {
  std::lock_guard lock(mu_);
  if (running_) return;
  started_ = std::chrono::steady_clock::now();
  if (static_) return;
  running_ = true;
  thread_ = std::thread([this] { Loop(); });
}

void ProgressBar::Loop() {
  std::unique_lock lock(mu_);
  while (running_) {
    out_("\r" + Render());
    cv_.wait_for(lock, kInterval);
  }
}

void ProgressBar::Finish() {
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    running_ = false;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  out_("\r" + Render() + "\n");
}

std::unique_ptr<base::Reader> ProgressBar::ProxyReader(base::Reader& inner) {
  return std::make_unique<Proxy>(inner, *this);
}

}  // namespace tolv::vm::config::progressbar
