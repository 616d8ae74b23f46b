// A clipboard held in memory, for tests and the headless runner.
//
// It behaves as the desktop clipboard does for the bridge: text, a file
// list or a PNG picture (writing one replaces the others), a revision that moves with every
// change, and a "busy" state standing for another program holding the
// clipboard, in which reads see nothing and writes fail without touching it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/src/native_bridge/ports.h"

namespace tolv::shell {

class FakeClipboard : public ClipboardPort {
 public:
  struct Content {
    std::string text;
    std::vector<std::string> files;
    std::string png;
    uint32_t revision = 0;
    // Write calls (text, picture or files) that reached the clipboard.
    int writes = 0;
  };

  // Another program replaces the clipboard content: text, files or both (a
  // file manager offers a file list with its paths as text as well).
  void Set(std::string text, std::vector<std::string> files = {}) {
    std::lock_guard lock(mu_);
    content_.text = std::move(text);
    content_.files = std::move(files);
    content_.png.clear();
    ++content_.revision;
  }

  // Another program copies a picture (PNG bytes).
  void SetPng(std::string png) {
    std::lock_guard lock(mu_);
    content_ = Content{.png = std::move(png), .revision = content_.revision + 1,
                       .writes = content_.writes};
  }

  void SetBusy(bool busy) {
    std::lock_guard lock(mu_);
    busy_ = busy;
  }

  Content Get() {
    std::lock_guard lock(mu_);
    return content_;
  }

  std::string ReadText() override {
    std::lock_guard lock(mu_);
    return busy_ ? std::string() : content_.text;
  }

  std::vector<std::string> ReadFiles() override {
    std::lock_guard lock(mu_);
    return busy_ ? std::vector<std::string>() : content_.files;
  }

  base::Error WriteText(std::string_view text) override {
    std::lock_guard lock(mu_);
    if (busy_) return base::Error::New("无法访问系统剪贴板，请稍后重试。");
    content_.text = std::string(text);
    content_.files.clear();
    content_.png.clear();
    ++content_.revision;
    ++content_.writes;
    return {};
  }

  std::string ReadPng() override {
    std::lock_guard lock(mu_);
    ++png_reads_;
    return busy_ ? std::string() : content_.png;
  }

  // How often ReadPng was called.
  int PngReads() {
    std::lock_guard lock(mu_);
    return png_reads_;
  }

  base::Error WritePng(std::string_view png) override {
    std::lock_guard lock(mu_);
    if (busy_) return base::Error::New("无法访问系统剪贴板，请稍后重试。");
    content_ = Content{.png = std::string(png), .revision = content_.revision + 1,
                       .writes = content_.writes + 1};
    return {};
  }

  base::Error WriteFiles(const std::vector<std::string>& paths) override {
    std::lock_guard lock(mu_);
    if (busy_) return base::Error::New("无法访问系统剪贴板，请稍后重试。");
    std::string text;
    for (const std::string& p : paths) text += (text.empty() ? "" : "\n") + p;
    content_ = Content{.text = std::move(text), .files = paths,
                       .revision = content_.revision + 1, .writes = content_.writes + 1};
    return {};
  }

  uint32_t SequenceNumber() override {
    std::lock_guard lock(mu_);
    return content_.revision;
  }

 private:
  std::mutex mu_;
  Content content_;
  bool busy_ = false;
  int png_reads_ = 0;
};

}  // namespace tolv::shell
