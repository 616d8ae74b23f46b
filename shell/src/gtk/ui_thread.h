// Running work on the GTK thread from any thread, and waiting for it.
#pragma once

#include <glib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace tolv::shell::gtk {

// The thread of the GTK main loop and whether the loop has ended; a wait
// for the UI thread gives up once it has.
struct UiThread {
  std::thread::id id;
  std::atomic<bool> ended{false};
  bool IsCurrent() const { return std::this_thread::get_id() == id; }
};

namespace detail {
struct Posted {
  std::function<void()> fn;
};
inline gboolean RunPosted(gpointer data) {
  static_cast<Posted*>(data)->fn();
  return G_SOURCE_REMOVE;
}
inline void DropPosted(gpointer data) { delete static_cast<Posted*>(data); }
}  // namespace detail

// Runs fn on the UI thread: at once when called there, else soon from the
// main loop.
inline void Post(std::function<void()> fn) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, detail::RunPosted,
                             new detail::Posted{std::move(fn)}, detail::DropPosted);
}

// Starts `start` on the UI thread and waits for the value it hands to its
// `done` callback (which may be called later from the loop). None when the
// loop ends first or `timeout` passes.
template <class T>
std::optional<T> AwaitOnUi(const UiThread& ui,
                           std::function<void(std::function<void(T)> done)> start,
                           std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  auto promise = std::make_shared<std::promise<T>>();
  auto once = std::make_shared<std::atomic<bool>>(false);
  std::future<T> result = promise->get_future();
  std::function<void(T)> done = [promise, once](T value) {
    if (!once->exchange(true)) promise->set_value(std::move(value));
  };
  if (ui.IsCurrent()) {
    start(done);
    if (result.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return result.get();
    return std::nullopt;  // the UI thread cannot wait for its own loop
  }
  Post([start = std::move(start), done] { start(done); });
  const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout
                                : std::chrono::steady_clock::time_point::max();
  while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (ui.ended.load() || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
  }
  return result.get();
}

// Runs fn on the UI thread and gives its value; none when the loop ended.
template <class T>
std::optional<T> CallOnUi(const UiThread& ui, std::function<T()> fn) {
  if (ui.IsCurrent()) return fn();
  return AwaitOnUi<T>(ui, [fn = std::move(fn)](std::function<void(T)> done) { done(fn()); });
}

}  // namespace tolv::shell::gtk
