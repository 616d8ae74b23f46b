// The GTK dialogs and clipboard on a real X display (Xvfb), with a GTK main
// loop on a thread of its own, answered and read by xdotool and xclip.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/foundation/base/base64.h"
#include "internal/foundation/base/context.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "shell/src/gtk/gtk_ports.h"
#include "shell/src/gtk/gtk_shell.h"
#include "shell/src/native_bridge/clipboard.h"
#include "tests/fixtures/xvfb_suite.h"

namespace tolv::shell::gtk {
namespace {

using namespace std::chrono_literals;

UiThread g_ui;
std::thread g_loop;
GtkClipboardPort* g_clipboard = nullptr;

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// Runs xclip with this input on the test display. xclip leaves a child
// that owns the selection until another program takes it, so only the
// first process is waited for.
void XclipIn(std::vector<std::string> args, std::string input) {
  proc::Command cmd;
  cmd.name = "xclip";
  cmd.args = std::move(args);
  cmd.env = {tolv::testing::XvfbSuite::Display().env()};
  cmd.in = proc::Input::Data(std::move(input));
  auto child = proc::Start(base::Context::Background(), std::move(cmd));
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_FALSE((*child)->Wait());
}

// Runs an X tool on the test display; its standard output, empty when it
// fails.
std::string XQuiet(std::vector<std::string> args) {
  proc::Command cmd;
  cmd.name = args[0];
  cmd.args.assign(args.begin() + 1, args.end());
  cmd.env = {tolv::testing::XvfbSuite::Display().env()};
  auto out = proc::Run(base::Context::Background(), std::move(cmd));
  return out ? out->out : std::string();
}

// Runs an X tool on the test display; its standard output.
std::string X(std::vector<std::string> args, std::string input = {}) {
  proc::Command cmd;
  cmd.name = args[0];
  cmd.args.assign(args.begin() + 1, args.end());
  cmd.env = {tolv::testing::XvfbSuite::Display().env()};
  if (!input.empty()) cmd.in = proc::Input::Data(std::move(input));
  // Large enough for the clipboard's largest picture.
  auto out = proc::Run(base::Context::Background(), std::move(cmd), size_t{64} << 20);
  EXPECT_TRUE(out) << args[0] << ": " << (out ? "" : out.error().message());
  return out ? out->out : std::string();
}

class GtkPortsTest : public tolv::testing::XvfbSuite {
 protected:
  // The test's files live in a folder of the build tree rather than in the
  // shared temporary folder: a chooser's location entry completes every
  // path component as it is typed, and a temporary folder crowded by the
  // rest of the suite makes that completion slow enough to garble the path.
  void SetUp() override {
    const char* bin = std::getenv("TOLV_TEST_BINARY_DIR");
    files_.emplace("gtk-files", std::filesystem::absolute(bin ? bin : ".").string());
    ASSERT_TRUE(*files_) << "cannot make a folder for the test's files";
    dir_ = files_->path();
  }
  static void SetUpTestSuite() {
    XvfbSuite::SetUpTestSuite();
    if (HasFatalFailure()) return;
    ::setenv("DISPLAY", tolv::testing::XvfbSuite::Display().display().c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GTK_USE_PORTAL", "0", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    // The choosers' list of recent files goes to a folder of the test.
    static const tolv::platform::testing::TempDir data_home("tolv-gtk-data", "/tmp");
    ::setenv("XDG_DATA_HOME", data_home ? data_home.path().c_str() : "/tmp", 1);
    std::promise<bool> up;
    auto started = up.get_future();
    g_loop = std::thread([&up] {
      g_ui.id = std::this_thread::get_id();
      if (!gtk_init_check(nullptr, nullptr)) {
        up.set_value(false);
        return;
      }
      g_clipboard = new GtkClipboardPort(g_ui);
      g_clipboard->Attach();
      up.set_value(true);
      gtk_main();
    });
    ASSERT_TRUE(started.get());
  }
  static void TearDownTestSuite() {
    Post([] { gtk_main_quit(); });
    g_loop.join();
    g_ui.ended = true;
    delete g_clipboard;
    XvfbSuite::TearDownTestSuite();
  }

  // The X window id of a dialog with this title, once one is shown.
  static std::string DialogWindow(const std::string& title) { return NewWindow(title, {}); }

  // Gives the window the input focus and waits until it has it. xdotool
  // types into the focused window with real (XTEST) key events, but into
  // any other with synthetic ones, which a chooser's entry may drop; right
  // after a neighbouring chooser closed the focus is nowhere for a moment.
  static bool FocusOn(const std::string& window) {
    for (int i = 0; i < 30; ++i) {
      XQuiet({"xdotool", "windowfocus", "--sync", window});
      std::string focused = XQuiet({"xdotool", "getwindowfocus"});
      if (focused.substr(0, focused.find('\n')) == window) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Whether the caller's answer has come.
  template <class Future>
  static std::function<bool()> Ready(Future& answer) {
    return [&answer] { return answer.wait_for(0s) == std::future_status::ready; };
  }

  // Types text into the chooser and presses Return until `closed` holds (a
  // folder chooser first opens the typed folder, then chooses it). On a
  // busy display without a window manager the focus can be lost while a
  // key is on its way (a neighbouring chooser closing takes it along), so
  // the whole entry is typed again, over what the entry holds, until the
  // chooser answers.
  static void Answer(const std::string& window, const std::string& text,
                     const std::function<bool()>& closed, bool save = false) {
    for (int attempt = 0; attempt < 4 && !closed(); ++attempt) {
      EXPECT_TRUE(FocusOn(window)) << "the chooser never took the focus";
      // Ctrl+L opens the location entry of an open or folder chooser; a
      // save chooser's name entry has the focus already (and takes a whole
      // path). Ctrl+A selects what an earlier attempt left there.
      if (!save) {
        XQuiet({"xdotool", "key", "--window", window, "ctrl+l"});
        std::this_thread::sleep_for(400ms);
      }
      if (attempt > 0 || save) XQuiet({"xdotool", "key", "--window", window, "ctrl+a"});
      if (!text.empty()) XQuiet({"xdotool", "type", "--delay", "30", "--window", window, text});
      // Drops what the entry's completion may have appended (selected).
      std::this_thread::sleep_for(300ms);
      if (!save) XQuiet({"xdotool", "key", "--window", window, "Delete"});
      for (int i = 0; i < 6 && !Eventually(closed, 700ms); ++i) {
        XQuiet({"xdotool", "windowfocus", "--sync", window});
        XQuiet({"xdotool", "key", "--window", window, "Return"});
      }
    }
  }
  template <class Future>
  static void Answer(const std::string& window, const std::string& text, Future& answer,
                     bool save = false) {
    Answer(window, text, Ready(answer), save);
  }

  // Presses a key in the window until `closed` holds: on a busy display the
  // first key may reach the window before it takes the focus. Escape
  // cancels a chooser.
  static void Press(const std::string& window, const std::string& key,
                    const std::function<bool()>& closed) {
    for (int i = 0; i < 10 && !closed(); ++i) {
      XQuiet({"xdotool", "windowfocus", "--sync", window});
      XQuiet({"xdotool", "key", "--window", window, key});
      Eventually(closed, 700ms);
    }
  }
  template <class Future>
  static void Cancel(const std::string& window, Future& answer) {
    Press(window, "Escape", Ready(answer));
  }

  // Whether this window is still shown.
  static bool Shown(const std::string& window, const std::string& title) {
    std::string ids = XQuiet({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
    return ids.find(window) != std::string::npos;
  }

  // The X window id of a window with this title other than those given,
  // once one is shown.
  static std::string NewWindow(const std::string& title, const std::vector<std::string>& before) {
    std::string found;
    Eventually([&] {
      std::istringstream ids(
          XQuiet({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}));
      for (std::string id; std::getline(ids, id);) {
        if (std::find(before.begin(), before.end(), id) == before.end()) found = id;
      }
      return !found.empty();
    });
    return found;
  }

  // Saves the screen as test-artifacts/shell/<test>-<what>.png.
  static void Save(const std::string& what) {
    const char* bin = std::getenv("TOLV_TEST_BINARY_DIR");
    std::string dir = std::string(bin ? bin : ".") + "/test-artifacts/shell";
    std::filesystem::create_directories(dir);
    std::string path = dir + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                       "-" + what + ".png";
    X({"import", "-window", "root", "-crop", "1200x900+0+0", path});
    auto two = tolv::testing::PngHasTwoColours(path);
    ASSERT_TRUE(two) << two.error().message();
    EXPECT_TRUE(*two) << path << " is a single colour";
  }

  // The folder in the build tree that dir_ names.
  std::optional<tolv::platform::testing::TempDir> files_;
};

TEST_F(GtkPortsTest, ClipboardTextFilesAndRevision) {
  GtkClipboardPort& board = *g_clipboard;
  ASSERT_FALSE(board.WriteText("a\r\nb"));
  EXPECT_EQ(X({"xclip", "-selection", "clipboard", "-o"}), "a\nb");
  EXPECT_EQ(board.ReadText(), "a\nb");

  const uint32_t before = board.SequenceNumber();
  XclipIn({"-selection", "clipboard", "-i"}, "copied elsewhere");
  EXPECT_TRUE(Eventually([&] { return board.SequenceNumber() != before; }));
  EXPECT_EQ(board.ReadText(), "copied elsewhere");
  EXPECT_TRUE(board.ReadFiles().empty());

  std::ofstream(Path("one file.txt")) << "1";
  std::ofstream(Path("two.txt")) << "2";
  XclipIn({"-selection", "clipboard", "-t", "text/uri-list", "-i"},
          "file://" + Path("one%20file.txt") + "\r\nhttps://example.com/x\r\nfile://" +
              Path("two.txt") + "\r\n");
  EXPECT_TRUE(Eventually([&] { return !board.ReadFiles().empty(); }));
  EXPECT_EQ(board.ReadFiles(), (std::vector<std::string>{Path("one file.txt"), Path("two.txt")}));

  // An empty text leaves the clipboard empty.
  const uint32_t mine = board.SequenceNumber();
  ASSERT_FALSE(board.WriteText(""));
  EXPECT_NE(board.SequenceNumber(), mine);
  EXPECT_EQ(board.ReadText(), "");

  // The test's own window shows what was read, for the screenshot.
  GtkWidget* shown = nullptr;
  CallOnUi<bool>(g_ui, [&] {
    shown = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(shown), 600, 200);
    gtk_container_add(GTK_CONTAINER(shown), gtk_label_new("copied elsewhere\na\nb"));
    gtk_widget_show_all(shown);
    return true;
  });
  std::this_thread::sleep_for(500ms);
  Save("clipboard");
  CallOnUi<bool>(g_ui, [&] {
    gtk_widget_destroy(shown);
    return true;
  });
}

TEST_F(GtkPortsTest, ClipboardPicturesAndFileLists) {
  GtkClipboardPort& board = *g_clipboard;
  // Pictures are bytes of any value, a large one crossing in parts.
  std::string small = "\x89PNG\r\n\x1a\n";
  small += std::string("\0\x01\xff\r\n", 5);
  std::string large = small;
  for (int i = 0; large.size() < 3 * 1024 * 1024; ++i) large.push_back(char(i * 7));

  for (const std::string* png : {&small, &large}) {
    XclipIn({"-selection", "clipboard", "-t", "image/png", "-i"}, *png);
    EXPECT_TRUE(Eventually([&] { return board.ReadPng() == *png; }))
        << png->size() << " read " << board.ReadPng().size();
  }
  XclipIn({"-selection", "clipboard", "-i"}, "only text");
  EXPECT_TRUE(Eventually([&] { return board.ReadText() == "only text"; }));
  EXPECT_EQ(board.ReadPng(), "");

  for (const std::string* png : {&large, &small}) {
    const uint32_t before = board.SequenceNumber();
    ASSERT_FALSE(board.WritePng(*png));
    EXPECT_NE(board.SequenceNumber(), before);
    // Compared whole, reported by size: the bytes are no text to print.
    const std::string given = X({"xclip", "-selection", "clipboard", "-o", "-t", "image/png"});
    EXPECT_TRUE(given == *png) << png->size() << " given " << given.size();
    const std::string read = board.ReadPng();
    EXPECT_TRUE(read == *png) << png->size() << " read " << read.size();
  }
  EXPECT_EQ(board.ReadText(), "");

  const std::vector<std::string> files{Path("one file.txt"), Path("两#.txt")};
  const std::string uris = "file://" + Path("one%20file.txt") + "\r\nfile://" +
                           Path("%E4%B8%A4%23.txt") + "\r\n";
  ASSERT_FALSE(board.WriteFiles(files));
  EXPECT_EQ(X({"xclip", "-selection", "clipboard", "-o", "-t", "text/uri-list"}), uris);
  EXPECT_EQ(X({"xclip", "-selection", "clipboard", "-o", "-t", "x-special/gnome-copied-files"}),
            "copy\nfile://" + Path("one%20file.txt") + "\nfile://" + Path("%E4%B8%A4%23.txt"));
  EXPECT_EQ(X({"xclip", "-selection", "clipboard", "-o"}), files[0] + "\n" + files[1]);
  EXPECT_EQ(board.ReadFiles(), files);
  EXPECT_EQ(board.ReadPng(), "");
  const std::string targets = X({"xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"});
  EXPECT_EQ(targets.find("image/png"), std::string::npos) << targets;

  // A relative path is no file list; the clipboard keeps what it held.
  EXPECT_TRUE(board.WriteFiles({"relative.txt"}));
  EXPECT_EQ(board.ReadFiles(), files);
}

// The shared clipboard actions over the desktop clipboard: another
// program's picture and files reach the workbench, and what the workbench
// sends reaches other programs. The clipboard-files command is a stand-in.
TEST_F(GtkPortsTest, SharedClipboardActionsOnTheDesktopClipboard) {
  GtkClipboardPort& board = *g_clipboard;
  ClipboardSyncMemory memory;
  std::vector<std::vector<std::string>> runs;
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  std::filesystem::create_directories(Path("cache"));
  std::ofstream(Path("cache/from guest.txt")) << "g";
  ClipboardFilesRun run = [&](std::vector<std::string> words) -> base::Result<nlohmann::ordered_json> {
    runs.push_back(words);
    if (words[0] == "send") return nlohmann::ordered_json{{"files", id}};
    if (words[0] == "receive") {
      return nlohmann::ordered_json{{"paths", {Path("cache/from guest.txt")}}, {"cache_id", "c1"}};
    }
    return nlohmann::ordered_json{{"ok", true}};
  };
  const nlohmann::ordered_json formats = {{"formats", {"text", "png", "files"}}};

  const std::string png = std::string("\x89PNG\r\n\x1a\n") + std::string("\0picture", 8);
  XclipIn({"-selection", "clipboard", "-t", "image/png", "-i"}, png);
  ASSERT_TRUE(Eventually([&] { return board.ReadPng() == png; }));
  auto read = ClipboardSyncRead(board, formats, memory, run);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ((*read)["png"], base::Base64Encode(png, base::Base64Alphabet::Std)) << read->dump();

  std::ofstream(Path("host.txt")) << "h";
  XclipIn({"-selection", "clipboard", "-t", "text/uri-list", "-i"}, "file://" + Path("host.txt"));
  ASSERT_TRUE(Eventually([&] { return !board.ReadFiles().empty(); }));
  read = ClipboardSyncRead(board, formats, memory, run);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ((*read)["files"], id) << read->dump();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{"send", Path("host.txt")}));

  const std::string guest_png = std::string("\x89PNG\r\n\x1a\n") + "from the guest";
  auto wrote = ClipboardSyncWrite(
      board, {{"png", base::Base64Encode(guest_png, base::Base64Alphabet::Std)}}, memory, run);
  ASSERT_TRUE(wrote.has_value()) << wrote.error().message();
  EXPECT_EQ(X({"xclip", "-selection", "clipboard", "-o", "-t", "image/png"}), guest_png);
  // Once the clipboard has announced its new owner, the picture still reads
  // at the write's revision: the workbench does not send it back.
  std::this_thread::sleep_for(200ms);
  read = ClipboardSyncRead(board, formats, memory, run);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ((*read)["revision"], (*wrote)["revision"]) << read->dump().substr(0, 80);

  wrote = ClipboardSyncWrite(board, {{"files", id}}, memory, run);
  ASSERT_TRUE(wrote.has_value()) << wrote.error().message();
  EXPECT_EQ(X({"xclip", "-selection", "clipboard", "-o", "-t", "text/uri-list"}),
            "file://" + Path("cache/from%20guest.txt") + "\r\n");
  // Read back later, also after the clipboard announced its new owner, it
  // is the same selection: nothing is sent back.
  std::this_thread::sleep_for(200ms);
  read = ClipboardSyncRead(board, formats, memory, run);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ((*read)["files"], id) << read->dump();
  EXPECT_EQ((*read)["revision"], (*wrote)["revision"]) << read->dump();
  EXPECT_EQ(runs.back()[0], "cache");
  EXPECT_EQ(runs.size(), 3u);
}

TEST_F(GtkPortsTest, EmptyTextEmptiesAClipboardAnotherProgramHolds) {
  GtkClipboardPort& board = *g_clipboard;
  XclipIn({"-selection", "clipboard", "-i"}, "copied elsewhere");
  ASSERT_TRUE(Eventually([&] { return board.ReadText() == "copied elsewhere"; }));

  const uint32_t before = board.SequenceNumber();
  ASSERT_FALSE(board.WriteText(""));
  EXPECT_NE(board.SequenceNumber(), before);
  EXPECT_EQ(board.ReadText(), "");
  // Other programs find no text either (xclip fails and prints nothing).
  EXPECT_EQ(XQuiet({"xclip", "-selection", "clipboard", "-o"}), "");
  const std::string targets = XQuiet({"xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"});
  EXPECT_EQ(targets.find("STRING"), std::string::npos) << targets;
  EXPECT_EQ(targets.find("text/"), std::string::npos) << targets;
}

TEST_F(GtkPortsTest, DialogsAnsweredByKeyboard) {
  GtkDialogs dialogs(g_ui);
  std::filesystem::create_directories(Path("project"));
  std::ofstream(Path("theme.json")) << "{}";

  struct Case {
    std::string name;
    DialogRequest request;
    std::string typed;  // empty: cancel with Escape
    std::vector<std::string> expected;
  };
  std::vector<Case> cases = {
      {"open one",
       {DialogKind::Open, "导入主题", false, "", "", FileFilter{"Tolv 主题 (*.json)", "*.json"}},
       Path("theme.json"),
       {Path("theme.json")}},
      {"open cancelled",
       {DialogKind::Open, "选择要上传到QuillBox的本机文件", true, "", "", std::nullopt},
       "",
       {}},
      {"folder",
       {DialogKind::Folder, "选择项目文件夹", false, "", "", std::nullopt},
       Path("project"),
       {Path("project")}},
      {"folder cancelled",
       {DialogKind::Folder, "选择要共享的文件夹", false, "", "", std::nullopt},
       "",
       {}},
      {"open several allowed, one chosen",
       {DialogKind::Open, "选择要上传的文件", true, "", "", std::nullopt},
       Path("theme.json"),
       {Path("theme.json")}},
      {"save adds the extension",
       {DialogKind::Save, "导出主题", false, "tolv-theme.json", "json",
        FileFilter{"Tolv 主题 (*.json)", "*.json"}},
       Path("exported"),
       {Path("exported.json")}},
      {"save cancelled",
       {DialogKind::Save, "导出诊断包", false, "tolv-diagnostics.zip", "zip", std::nullopt},
       "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = std::async(std::launch::async, [&] { return dialogs.Show(c.request, nullptr); });
    std::string window = DialogWindow(c.request.title);
    ASSERT_FALSE(window.empty());
    if (c.name == "open one") {
      std::this_thread::sleep_for(500ms);
      Save("dialog");
    }
    if (c.typed.empty()) {
      Cancel(window, answer);
    } else {
      Answer(window, c.typed, answer, c.request.kind == DialogKind::Save);
    }
    if (answer.wait_for(20s) != std::future_status::ready) {
      Save("unanswered");
      FAIL() << "the chooser did not answer";
    }
    auto paths = answer.get();
    ASSERT_TRUE(paths) << paths.error().message();
    EXPECT_EQ(*paths, c.expected);
  }
}

// A name typed without the extension can name a file that exists once the
// extension is added: the user is asked before it is replaced.
TEST_F(GtkPortsTest, SaveAsksBeforeReplacingTheFileItsExtensionNames) {
  GtkDialogs dialogs(g_ui);
  const std::string existing = Path("tolv-diagnostics.zip");
  std::ofstream(existing) << "earlier";
  const DialogRequest request{
      DialogKind::Save,       "导出诊断包", false,
      "tolv-diagnostics.zip", "zip",        FileFilter{"诊断包 (*.zip)", "*.zip"}};
  const std::string& title = request.title;

  // The chooser is answered with the name without its extension and closes;
  // the question comes instead of an answer.
  auto type_the_name = [&](auto& answer, std::vector<std::string>& seen) {
    std::string chooser = NewWindow(title, seen);
    EXPECT_FALSE(chooser.empty());
    seen.push_back(chooser);
    Answer(
        chooser, Path("tolv-diagnostics"),
        [&] { return Ready(answer)() || !Shown(chooser, title); }, true);
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout)
        << "answered without asking: "
        << ::testing::PrintToString(answer.get().value_or(std::vector<std::string>{}));
    std::string question = NewWindow(title, seen);
    EXPECT_FALSE(question.empty()) << "no question";
    seen.push_back(question);
    return question;
  };

  {
    // Declined: the chooser comes back, and cancelling it answers nothing.
    std::vector<std::string> seen;
    auto answer = std::async(std::launch::async, [&] { return dialogs.Show(request, nullptr); });
    std::string question = type_the_name(answer, seen);
    ASSERT_FALSE(HasFailure());
    std::this_thread::sleep_for(500ms);
    Save("replace");
    Press(question, "Escape", [&] { return !Shown(question, title); });
    std::string again = NewWindow(title, seen);
    ASSERT_FALSE(again.empty()) << "the chooser did not come back";
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
    Cancel(again, answer);
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
    auto paths = answer.get();
    ASSERT_TRUE(paths) << paths.error().message();
    EXPECT_TRUE(paths->empty());
  }
  {
    // Agreed (Return takes the default): the full name is the answer.
    std::vector<std::string> seen;
    auto answer = std::async(std::launch::async, [&] { return dialogs.Show(request, nullptr); });
    std::string question = type_the_name(answer, seen);
    ASSERT_FALSE(HasFailure());
    Press(question, "Return", Ready(answer));
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
    auto paths = answer.get();
    ASSERT_TRUE(paths) << paths.error().message();
    EXPECT_EQ(*paths, std::vector<std::string>{existing});
  }
  // Choosing replaces nothing by itself; the caller writes the file.
  EXPECT_EQ(platform::testing::ReadFile(existing), "earlier");
}

TEST_F(GtkPortsTest, TwoChoosersOpenAtOnceAnswerTheirOwnCallers) {
  GtkDialogs dialogs(g_ui);
  std::ofstream(Path("theme.json")) << "{}";
  DialogRequest first{DialogKind::Open, "导入主题", false, "", "", std::nullopt};
  DialogRequest second{DialogKind::Folder, "选择项目文件夹", false, "", "", std::nullopt};
  auto a = std::async(std::launch::async, [&] { return dialogs.Show(first, nullptr); });
  std::string wa = DialogWindow(first.title);
  auto b = std::async(std::launch::async, [&] { return dialogs.Show(second, nullptr); });
  std::string wb = DialogWindow(second.title);
  ASSERT_FALSE(wa.empty());
  ASSERT_FALSE(wb.empty());
  ASSERT_NE(wa, wb);
  std::this_thread::sleep_for(500ms);
  Save("two");

  // The later chooser is cancelled; the earlier one stays open and waits.
  // Without a window manager the key goes to whichever window holds the
  // input focus, so it is sent only once the later chooser has it.
  // A key is sent again only while the later chooser is still shown and
  // after a long wait: once it closes, the focus falls back to the earlier
  // one, which a second Escape would cancel.
  auto later_shown = [&] {
    std::string ids = XQuiet({"xdotool", "search", "--onlyvisible", "--name", "^选择项目文件夹$"});
    return ids.find(wb) != std::string::npos;
  };
  for (int i = 0; i < 6 && b.wait_for(0s) != std::future_status::ready && later_shown(); ++i) {
    if (FocusOn(wb)) {
      XQuiet({"xdotool", "key", "Escape"});
      b.wait_for(5s);
    } else {
      b.wait_for(300ms);
    }
  }
  ASSERT_EQ(b.wait_for(20s), std::future_status::ready);
  auto cancelled = b.get();
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  EXPECT_TRUE(cancelled->empty());
  EXPECT_EQ(a.wait_for(0s), std::future_status::timeout);
  // The earlier chooser is still shown. While the focus falls back to it
  // from the closed one, a search can briefly find no mapped window of that
  // name on a busy machine, so it is asked again for a few seconds.
  bool earlier_shown = false;
  for (int i = 0; i < 25 && !earlier_shown; ++i) {
    earlier_shown = !XQuiet({"xdotool", "search", "--onlyvisible", "--name", "^导入主题$"}).empty();
    if (!earlier_shown) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(earlier_shown);

  // Then the earlier one answers its own caller with the chosen file.
  Answer(wa, Path("theme.json"), a);
  ASSERT_EQ(a.wait_for(20s), std::future_status::ready);
  auto chosen = a.get();
  ASSERT_TRUE(chosen) << chosen.error().message();
  EXPECT_EQ(*chosen, std::vector<std::string>{Path("theme.json")});
}

}  // namespace
}  // namespace tolv::shell::gtk
