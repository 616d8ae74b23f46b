// The page's shared clipboard in a real browser: headless Chromium opens
// the launch URL of tolv-fullmode-harness with the stand-in guest running,
// and runs the page's clipboard module over the service's real clipboard
// channel, with the guest's own clipboard agent (through sudo) joining two
// X displays in the guest: :77 for the browser account and :78 for the
// work account, each read and set with xclip. The host clipboard is a stub
// of the shell's native actions inside the page. Texts and pictures cross
// both ways, a guest file copy reaches the host clipboard as a selection
// that `tolv-client clipboard-files receive` fetches; when the service drops the channel the page tries again after
// a pause that starts at 1.5 s and doubles, and shares again once the
// guest is back. Every wait is a generous bound, not a measure of speed.
#include <unistd.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>
#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/base64.h"
#include "internal/foundation/platform/test_util.h"
#include "tests/fixtures/fullmode_page_test.h"
#include "tests/fixtures/guest_displays.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using e2e::Eventually;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kClipboardPagePassword[] = "clipboard page e2e 8";
// Two small PNG pictures (6x4 red, 5x7 blue) in base64.
constexpr char kRedPng[] =
    "iVBORw0KGgoAAAANSUhEUgAAAAYAAAAECAIAAAAiZtkUAAAAEklEQVR4nGP8z4AOmDBEiBQCAEwxAQdOPbOMAAAAAElFTkSu"
    "QmCC";
constexpr char kBluePng[] =
    "iVBORw0KGgoAAAANSUhEUgAAAAUAAAAHCAIAAABPxRC5AAAAFElEQVR4nGNkYPjPgASYGFABtfkAcBMBDadLR6oAAAAASUVO"
    "RK5CYII=";

// The page's clipboard module on a stub host clipboard: __host.read is
// what the next clipboardSyncRead answers (a new one needs a new
// revision), __host.writes what the page wrote, __host.sockets when each
// channel opened and closed.
constexpr char kStartSync[] = R"js((async () => {
  const m = await import('/assets/clipboard-sync.js');
  const host = { revision: 1, read: { text: 'from the host clipboard' }, writes: [], sockets: [] };
  window.__host = host;
  const Native = window.WebSocket;
  class Recorded extends Native {
    constructor(url) {
      super(url);
      const record = { opened: performance.now(), closed: null, url };
      host.sockets.push(record);
      this.addEventListener('error', () => { record.closed = record.closed ?? performance.now(); });
      this.addEventListener('close', () => { record.closed = record.closed ?? performance.now(); });
    }
  }
  const win = {
    location: window.location,
    WebSocket: Recorded,
    setTimeout: (fn, ms) => window.setTimeout(fn, ms),
    clearTimeout: (id) => window.clearTimeout(id),
  };
  const call = async (action, payload) => {
    if (action === 'clipboardSyncRead') return { revision: host.revision, ...host.read };
    if (action === 'clipboardSyncWrite') {
      host.writes.push(payload);
      host.revision += 1;
      return { revision: host.revision };
    }
    if (action === 'clipboardSyncRelease') return { ok: true };
    throw new Error(action);
  };
  window.__sync = m.startClipboardSync(win, call);
  return true;
})())js";

using e2e::Js;

class ClipboardPageTest : public e2e::FullModePageTest {
 protected:
  ClipboardPageTest() : FullModePageTest(TOLV_FULLMODE_HARNESS_PATH) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the stand-in guest needs root";
    for (const char* tool : {e2e::kChromiumPath, "/usr/bin/Xvfb", "/usr/bin/xclip"}) {
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (scripts/install-deps)";
    }
    ASSERT_NO_FATAL_FAILURE(ServeWithRealAccount(kClipboardPagePassword));
  }
  void StartDisplays() {
    auto [code, out, err] = InGuest(e2e::StartXvfbDisplaysScript());
    ASSERT_EQ(code, 0) << out << err;
  }
  void Copy(const std::string& display, const std::string& user, const std::string& base64,
            const std::string& target) {
    auto [code, out, err] = InGuest(e2e::CopyScript(display, user, target), base64);
    ASSERT_EQ(code, 0) << out << err;
  }
  std::string Paste(const std::string& display, const std::string& target) {
    return InGuest(e2e::PasteScript(display, target)).out;
  }
  static std::string Base64(const std::string& text) {
    return base::Base64Encode(text, base::Base64Alphabet::Std);
  }

  // The page with its clipboard module running on the stub host clipboard.
  void OpenSyncingPage() {
    ASSERT_NO_FATAL_FAILURE(OpenPage());
    ASSERT_EQ(Eval(kStartSync), true);
  }
  bool WaitHost(const std::string& script, std::chrono::seconds limit = 60s) {
    return Wait(script, limit, "JSON.stringify(window.__host || {})");
  }
  // Whether the host clipboard got this write (a JSON object) from the page.
  bool WaitWrite(const json& write) {
    return WaitHost("__host.writes.some((w) => JSON.stringify(w) === " + Js(write.dump()) + ")");
  }
  bool WaitPaste(const std::string& display, const std::string& target, const std::string& base64) {
    std::string last;
    const bool ok = Eventually([&] { return (last = Paste(display, target)) == base64; });
    EXPECT_TRUE(ok) << display << " holds " << last << ", not " << base64;
    return ok;
  }

};

TEST_F(ClipboardPageTest, TextsAndPicturesCrossBothWaysAndThePageComesBack) {
  ASSERT_NO_FATAL_FAILURE(StartGuest());
  ASSERT_NO_FATAL_FAILURE(StartDisplays());
  ASSERT_NO_FATAL_FAILURE(OpenSyncingPage());

  // The channel opens with the host clipboard: both displays take it.
  ASSERT_TRUE(WaitHost("__sync.state.open"));
  const std::string host_text = Base64("from the host clipboard");
  ASSERT_TRUE(WaitPaste(":78", "UTF8_STRING", host_text));
  EXPECT_TRUE(WaitPaste(":77", "UTF8_STRING", host_text));

  // A copy on the work account's display reaches the host clipboard.
  ASSERT_NO_FATAL_FAILURE(Copy(":78", "tolv", Base64("copied on the desktop"), "UTF8_STRING"));
  EXPECT_TRUE(WaitWrite({{"text", "copied on the desktop"}}));
  // A picture copied on the browser's display reaches it as it was.
  ASSERT_NO_FATAL_FAILURE(Copy(":77", "tolv-browser", kRedPng, "image/png"));
  EXPECT_TRUE(WaitWrite({{"png", kRedPng}}));
  // A host picture reaches both displays as it is.
  Eval("__host.read = { png: " + Js(kBluePng) + " }; __host.revision += 1; true");
  EXPECT_TRUE(WaitPaste(":78", "image/png", kBluePng));
  EXPECT_TRUE(WaitPaste(":77", "image/png", kBluePng));
  // A file copied on the browser's display reaches the host clipboard as a
  // selection of the clipboard archives, whose download holds its bytes.
  {
    auto [code, out, err] = InGuest(
        "install -d -o tolv-browser -m 0700 /home/tolv-browser && runuser -u tolv-browser -- sh -c "
        "'printf \"guest notes\\n\" > /home/tolv-browser/notes.txt'");
    ASSERT_EQ(code, 0) << out << err;
  }
  ASSERT_NO_FATAL_FAILURE(
      Copy(":77", "tolv-browser", Base64("file:///home/tolv-browser/notes.txt\r\n"), "text/uri-list"));
  ASSERT_TRUE(WaitHost("__host.writes.some((w) => typeof w.files === 'string')"));
  const json id = Eval("__host.writes.find((w) => typeof w.files === 'string').files");
  ASSERT_TRUE(id.is_string()) << id.dump();
  EXPECT_TRUE(std::regex_match(id.get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id.dump();
  auto received = h_.RunProgram(TOLV_CLIENT_PATH, {"clipboard-files", "--json", "receive", id.get<std::string>()});
  ASSERT_EQ(received.code, 0) << received.out << received.err;
  const json got = json::parse(received.out, nullptr, false);
  ASSERT_TRUE(got.is_object() && got["paths"].is_array() && got["paths"].size() == 1) << received.out;
  EXPECT_EQ(platform::testing::ReadFile(got["paths"][0].get<std::string>()), "guest notes\n");
  // Nothing the guest copied came back to the guest as a host write: the
  // page wrote each guest copy to the host once.
  EXPECT_EQ(Eval("__host.writes.length"), 3) << Eval("JSON.stringify(__host.writes)");

  // The service drops the channel when the guest stops; while it is down
  // the page tries again after 1.5 s, then 3 s, then 6 s.
  const json before = Eval("__host.sockets.length");
  ASSERT_NO_FATAL_FAILURE(StopGuest());
  ASSERT_TRUE(WaitHost("__host.sockets.length >= " + std::to_string(before.get<int>() + 3), 90s));
  const json gaps = Eval(
      "(() => { const s = __host.sockets.slice(" + before.dump() +
      " - 1); const g = []; for (let i = 1; i < s.length && i <= 3; i++) g.push(s[i].opened - "
      "s[i - 1].closed); return g; })()");
  ASSERT_TRUE(gaps.is_array() && gaps.size() == 3) << gaps.dump();
  for (size_t i = 0; i < 3; ++i) {
    const double want = 1500.0 * (1 << i);
    EXPECT_GE(gaps[i].get<double>(), want - 50) << gaps.dump();
    EXPECT_LE(gaps[i].get<double>(), want + 1000) << gaps.dump();
  }

  // Back with the guest, the page shares again on its own.
  ASSERT_NO_FATAL_FAILURE(StartGuest());
  ASSERT_NO_FATAL_FAILURE(StartDisplays());
  ASSERT_TRUE(WaitHost("__sync.state.open", 90s));
  Eval("__host.read = { text: 'after the restart' }; __host.revision += 1; true");
  EXPECT_TRUE(WaitPaste(":78", "UTF8_STRING", Base64("after the restart")));
}

}  // namespace
}  // namespace tolv
