// The real quillbox window under Xvfb, driven through its automation
// socket: the window, the page scheme, the native-call channel and its
// refusals of other origins, navigation, new windows and downloads.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "internal/foundation/json/nlohmann.h"

#include "internal/foundation/base/context.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/web/fileserver.h"
#include "internal/foundation/web/test_server.h"
#include "shell/src/app/config.h"
#include "shell/src/ui_assets.h"
#include "tests/fixtures/quillbox_window.h"
#include "tests/fixtures/xvfb_quillbox.h"
#include "tests/fixtures/xvfb_suite.h"
#include "tests/support/paths.h"

namespace tolv {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

using testing::Eventually;

// The window of one test, on the suite's display.
using Quillbox = tolv::testing::XvfbQuillbox;

// Adds nothing to the suite it extends. Tests that need the window build a Quillbox on dir_ and
// call Start inside ASSERT_NO_FATAL_FAILURE, because a fatal assertion in a helper returns only
// from that helper and the test would otherwise run on.
class QuillboxWindowTest : public tolv::testing::XvfbSuite {
 protected:
};

TEST_F(QuillboxWindowTest, WindowTitleSizeHintsClassAndIcon) {
  Quillbox q(dir_);
  ASSERT_NO_FATAL_FAILURE(q.Start());
  Json w = q.Ok({{"op", "window"}});
  EXPECT_EQ(w["title"], "QuillBox · QuillBox");
  EXPECT_EQ(w["width"], 1360);
  EXPECT_EQ(w["height"], 860);

  // Gives back the tool's standard output, or an empty string when the command could not be run,
  // so a missing tool shows up as a failed check below. The exit code is not looked at.
  auto run = [&](std::vector<std::string> args) {
    proc::Command cmd;
    cmd.name = args[0];
    cmd.args.assign(args.begin() + 1, args.end());
    cmd.env = {tolv::testing::XvfbSuite::Display().env()};
    auto out = proc::Run(base::Context::Background(), std::move(cmd));
    return out ? out->out : std::string();
  };
  std::string id = run({"xdotool", "search", "--name", "^QuillBox · QuillBox$"});
  // xdotool prints one window id per line, and only the first is kept. Without a newline find
  // gives npos and the whole text stays; empty output stays empty and is caught before it reaches
  // xwininfo.
  id = id.substr(0, id.find('\n'));
  ASSERT_FALSE(id.empty());
  std::string info = run({"xwininfo", "-id", id});
  EXPECT_NE(info.find("Width: 1360"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 860"), std::string::npos) << info;
  std::string props =
      run({"xprop", "-id", id, "WM_CLASS", "WM_NORMAL_HINTS", "_NET_WM_ICON", "WM_NAME"});
  EXPECT_NE(props.find("WM_CLASS(STRING) = \"quillbox\", \"Quillbox\""), std::string::npos)
      << props;
  EXPECT_NE(props.find("program specified minimum size: 960 by 640"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_ICON(CARDINAL) = \tIcon (16 x 16)"), std::string::npos) << props;
  EXPECT_NE(props.find("Icon (128 x 128)"), std::string::npos) << props;
  q.Screenshot(Name());
}

TEST_F(QuillboxWindowTest, PageFilesCarryThePolicyAndUnknownPathsAnswer404) {
  Quillbox q(dir_);
  ASSERT_NO_FATAL_FAILURE(q.Start());
  // The script is run as a function body: it hands its result back with return, and later ones
  // also use await.
  Json page = q.Eval(
      "return {href: location.href, lang: document.documentElement.lang, title: document.title}");
  EXPECT_EQ(page["href"], "quillbox://localhost/index.html");
  EXPECT_EQ(page["lang"], "zh-CN");
  EXPECT_EQ(page["title"], "QuillBox · QuillBox");

  // Every file of the page built into the program, and one it does not have.
  Json paths = Json::array();
  for (const shell::ui::PageFile& f : shell::ui::PageFiles()) paths.push_back(f.path);
  // Keeps the loops over the page files from passing because the table is empty or nearly so.
  ASSERT_GE(paths.size(), 4u);
  // The missing path is added to the script's own array, so the C++ table loop below never sees
  // it. The fetches run inside the page, so each bare path resolves against the page's own origin,
  // and the replies come back keyed by path.
  Json files = q.Eval("const paths = " + paths.dump() + R"(;
    paths.push('/no/such/file.js');
    const out = {};
    for (const p of paths) {
      const r = await fetch(p);
      out[p] = {status: r.status, policy: r.headers.get('Content-Security-Policy'),
                type: r.headers.get('Content-Type'), size: (await r.arrayBuffer()).byteLength};
    }
    return out;)");
  const std::string policy = shell::ContentSecurityPolicy();
  for (const shell::ui::PageFile& f : shell::ui::PageFiles()) {
    const std::string p(f.path);
    EXPECT_EQ(files[p]["status"], 200) << p;
    EXPECT_EQ(files[p]["policy"], policy) << p;
    EXPECT_EQ(files[p]["type"], std::string(f.content_type)) << p;
    EXPECT_EQ(files[p]["size"], f.bytes.size()) << p;
  }
  // fetch does not reject on a 404, so the missing file still has an entry, and the error reply
  // has to carry the same policy as a real file.
  EXPECT_EQ(files["/no/such/file.js"]["status"], 404);
  EXPECT_EQ(files["/no/such/file.js"]["policy"], policy);

  // The page loads its script and style sheet under hashed names.
  Json loaded = q.Eval(R"(
    return [...document.querySelectorAll('script[src], link[rel=stylesheet]')]
      .map(e => new URL(e.src || e.href).pathname);)");
  ASSERT_GE(loaded.size(), 2u) << loaded.dump();
  // For example, /assets/index-Ab3_x9Zq.js matches: a name of lower-case letters and hyphens, a
  // hyphen, exactly eight hash characters, then js or css. regex_match needs the whole path to
  // fit.
  const std::regex hashed(R"(/assets/[a-z-]+-[A-Za-z0-9_-]{8}\.(js|css))");
  for (const Json& p : loaded) {
    EXPECT_TRUE(std::regex_match(p.get<std::string>(), hashed)) << p;
    // Indexing with a path that was not fetched yields null, which is not 200, so a script or
    // style sheet absent from the built-in table fails here too.
    EXPECT_EQ(files[p.get<std::string>()]["status"], 200) << p;
  }
  q.Screenshot(Name());
}

// Pages of another loopback origin that try the native channel and report
// what they saw to their parent.
web::EmbeddedFS ForeignPages(const std::string& link) {
  // The page makes two attempts because browsers treat them differently. A JSON content type makes
  // a cross-origin POST need a preflight, while a no-cors text/plain POST is sent without one and
  // its reply is opaque: status 0 and an empty body. The link goes through Json so that it becomes
  // a quoted script literal.
  web::EmbeddedFS fs;
  std::string attempt = R"(<!doctype html><script>
const LINK = )" + Json(link).dump() +
                        R"(;
async function attempt(kind) {
  try {
    const init = kind === 'json'
      ? {method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify({url: LINK})}
      : {method: 'POST', mode: 'no-cors', headers: {'Content-Type': 'text/plain'}, body: JSON.stringify({url: LINK})};
    const r = await fetch('ipc://localhost/open_external_url', init);
    return {kind, type: r.type, status: r.status, body: await r.text()};
  } catch (e) {
    return {kind, error: String(e)};
  }
}
(async () => {
  const out = [await attempt('json'), await attempt('simple')];
  window.__out = out;
  if (parent !== window) parent.postMessage({from: location.href, out}, '*');
})();
</script>)";
  EXPECT_FALSE(fs.AddCopy("attempt.html", attempt));
  // attempt.html reports only to its direct parent, so this page passes the message up one more
  // level. The ?nested query marks the report's href as coming from the deeper frame.
  EXPECT_FALSE(fs.AddCopy("nested.html",
                          R"(<!doctype html><iframe src="/attempt.html?nested"></iframe><script>
addEventListener('message', e => parent.postMessage(e.data, '*'));
</script>)"));
  return fs;
}

// The entries of the channel's log that come from the test's own calls (the
// shell page makes calls of its own when it loads), after checking that
// none of the others came from anywhere but the shell page.
Json TestCalls(const Json& log) {
  // Entries keep their order in the log, which lets the caller find its own calls by position.
  Json out = Json::array();
  for (const Json& e : log) {
    if (e["command"] == "open_external_url" || e["command"] == "no_such_command") {
      out.push_back(e);
    } else {
      EXPECT_EQ(e["origin"], "quillbox://localhost") << e.dump();
      EXPECT_EQ(e["outcome"], "ran") << e.dump();
    }
  }
  return out;
}

TEST_F(QuillboxWindowTest, OnlyTheShellPageReachesCommands) {
  // Uses a host from the program's own link list, and the same link opens from the shell page at
  // the end. The refusals before that are therefore about who is calling, not about the link.
  const std::string link = "https://" + shell::LinkHosts()[0] + "/docs";
  web::testing::TestServer foreign(web::FileServer(ForeignPages(link)));
  Quillbox q(dir_);
  ASSERT_NO_FATAL_FAILURE(q.Start());
  const std::string foreign_origin = "http://127.0.0.1:" + std::to_string(foreign.port());

  // Framed in the shell page, directly and one frame deeper.
  Json framed = q.Eval(R"(
    const results = [];
    await new Promise(resolve => {
      addEventListener('message', e => { results.push(e.data); if (results.length === 2) resolve(); });
      for (const src of [)" +
                       Json(foreign.URL("/attempt.html")).dump() + "," +
                       Json(foreign.URL("/nested.html")).dump() + R"(]) {
        const f = document.createElement('iframe');
        f.src = src;
        document.body.appendChild(f);
      }
      setTimeout(resolve, 20000);
    });
    return results;)");
  // The script's promise also resolves after 20 seconds, so a frame that never reports gives a
  // short array here instead of a hang.
  ASSERT_EQ(framed.size(), 2u) << framed.dump();
  for (const Json& frame : framed) {
    for (const Json& a : frame["out"]) {
      // An attempt that threw has neither body nor status, and an opaque reply has status 0. The
      // defaults of "" and 0 let both count as not reached.
      EXPECT_EQ(a.value("body", std::string()).find("opened"), std::string::npos) << a.dump();
      EXPECT_NE(a.value("status", 0), 200) << a.dump();
    }
  }

  // The main view itself showing the foreign page.
  q.Ok({{"op", "load"}, {"view", "main"}, {"uri", foreign.URL("/attempt.html")}});
  // The load may still be under way, so a failed eval just means not yet. The page sets __out only
  // after both attempts have ended, so an array means the results are complete.
  ASSERT_TRUE(Eventually([&] {
    Json r = q.Request({{"op", "eval"}, {"view", "main"}, {"js", "return window.__out || null"}});
    return r.value("ok", false) && r["result"].is_array();
  }));
  Json direct = q.Eval("return window.__out");
  for (const Json& a : direct)
    EXPECT_EQ(a.value("body", std::string()).find("opened"), std::string::npos) << a.dump();

  // A link that must not open cannot be polled for, so a late opening gets a moment to show up
  // first.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(q.OpenedLinks(), "");
  Json log = TestCalls(q.Ok({{"op", "ipcLog"}}));
  // WebKitGTK sends no Origin (or the frame's own) with a foreign
  // document's request to the channel, never the shell page's.
  ASSERT_FALSE(log.empty());
  for (const Json& entry : log) {
    EXPECT_EQ(entry["outcome"], "refused") << entry.dump();
    EXPECT_TRUE(entry["origin"] == "" || entry["origin"] == foreign_origin) << entry.dump();
  }
  // Serves as an index later: with 4 refused entries the final log must hold 6, the shell page's
  // two calls being entries 4 and 5.
  const size_t refused = log.size();

  // Back on the shell page the same call runs and opens the link.
  q.Ok({{"op", "load"}, {"view", "main"}, {"uri", "quillbox://localhost/index.html"}});
  // Address and ready state are checked together, since the foreign document could also answer
  // "complete" while the load is pending.
  ASSERT_TRUE(Eventually([&] {
    Json r = q.Request({{"op", "eval"},
                        {"view", "main"},
                        {"js", "return location.href + ' ' + document.readyState"}});
    return r.value("ok", false) && r["result"] == "quillbox://localhost/index.html complete";
  }));
  // The first call is awaited before the second is sent, which fixes their order in the log.
  Json own = q.Eval(R"(
    const r = await fetch('ipc://localhost/open_external_url', {method: 'POST', body: JSON.stringify({url: )" +
                    Json(link).dump() + R"(})});
    const unknown = await fetch('ipc://localhost/no_such_command', {method: 'POST', body: '{}'});
    return {status: r.status, body: await r.json(), unknown: unknown.status};)");
  EXPECT_EQ(own["status"], 200);
  EXPECT_EQ(own["body"], (Json{{"opened", link}}));
  EXPECT_EQ(own["unknown"], 404);
  // Exact equality with one line also shows that none of the foreign attempts opened the link.
  EXPECT_TRUE(Eventually([&] { return q.OpenedLinks() == link + "\n"; })) << q.OpenedLinks();

  log = TestCalls(q.Ok({{"op", "ipcLog"}}));
  ASSERT_EQ(log.size(), refused + 2) << log.dump();
  EXPECT_EQ(log[refused]["origin"], "quillbox://localhost");
  EXPECT_EQ(log[refused]["viewLabel"], "main");
  EXPECT_EQ(log[refused]["outcome"], "ran");
  EXPECT_EQ(log[refused + 1]["command"], "no_such_command");
  EXPECT_EQ(log[refused + 1]["outcome"], "unknown");
  q.Screenshot(Name());
}

TEST_F(QuillboxWindowTest, ThePageCannotLeaveOpenWindowsOrDownload) {
  web::testing::TestServer foreign(web::FileServer(ForeignPages("https://example.invalid/")));
  Quillbox q(dir_);
  ASSERT_NO_FATAL_FAILURE(q.Start());
  const std::string away = foreign.URL("/attempt.html");
  // The timer lets the eval return its answer before the navigation starts, which could otherwise
  // cut the reply off.
  q.Eval("setTimeout(() => { location.href = " + Json(away).dump() + "; }, 0); return null");
  q.Eval("setTimeout(() => { window.open(" + Json(away).dump() + "); }, 0); return null");
  q.Eval(R"(
    const a = document.createElement('a');
    a.href = '/quillbox-icon.png';
    a.download = 'icon.png';
    document.body.appendChild(a);
    a.click();
    return null;)");
  // All the checks that follow are for things that must not happen, so the test waits a fixed time
  // instead of polling.
  std::this_thread::sleep_for(2s);
  Json views = q.Ok({{"op", "views"}});
  // A window opened by the page would be listed as a second view. Being fatal, this also guards
  // the views[0] lookups.
  ASSERT_EQ(views.size(), 1u) << views.dump();
  EXPECT_EQ(views[0]["label"], "main");
  EXPECT_EQ(views[0]["uri"], "quillbox://localhost/index.html");
  EXPECT_EQ(q.Eval("return location.href"), "quillbox://localhost/index.html");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/home/Downloads/icon.png"));
  q.Screenshot(Name());
}

TEST_F(QuillboxWindowTest, CloseAndSignalsEndTheProgram) {
  // 0 stands for closing through the automation socket; the others are sent as signals. Each round
  // has its own directory, such as run15 for SIGTERM on Linux.
  for (int how : {0, SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(how);
    std::string sub = dir_ + "/run" + std::to_string(how);
    Quillbox q(sub);
    ASSERT_NO_FATAL_FAILURE(q.Start());
    if (how == 0) {
      q.Screenshot(Name());
      q.Ok({{"op", "close"}});
    } else {
      q.child().SendSignal(how);
    }
    // Exit code 0 after a signal means the program caught it and shut down in order; the default
    // action would have killed it.
    EXPECT_EQ(q.Wait(), 0) << q.Stderr();
  }
}

TEST_F(QuillboxWindowTest, WithoutADisplayStartUpFails) {
  proc::Command cmd;
  cmd.name = QUILLBOX_PATH;
  // The child gets just the variables listed next, so a DISPLAY set for the test run cannot reach
  // it.
  cmd.env_mode = proc::EnvMode::Replace;
  cmd.env = {"HOME=" + dir_, "PATH=/usr/bin:/bin",
             "LSAN_OPTIONS=suppressions=" + std::string(LSAN_SUPPRESSIONS)};
  cmd.err = proc::Sink::Pipe();
  cmd.out = proc::Sink::Pipe();
  auto child = proc::Start(base::Context::Background(), std::move(cmd));
  ASSERT_TRUE(child) << child.error().message();
  // Reads until the error stream closes, before waiting, so the child cannot block on a full pipe
  // while the test waits for its exit.
  auto said = (*child)->err().ReadAll();
  (void)(*child)->WaitFor(20s);
  EXPECT_EQ((*child)->status().code, 1);
  ASSERT_TRUE(said);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(said->rfind("QuillBox启动失败：", 0), 0u) << *said;
}

// The window's clipboard as the framed workbench reaches it, through the
// native action the shell page relays: text written with LF line ends, a
// text/uri-list of files read as a file selection, and the revision moving
// when another program copies.
TEST_F(QuillboxWindowTest, ClipboardActionsMeetOtherPrograms) {
  Quillbox q(dir_);
  ASSERT_NO_FATAL_FAILURE(q.Start());
  auto action = [&](const std::string& name, const Json& payload) {
    return q.Eval(
        "const r = await fetch('ipc://localhost/cloud_workspace_native_action',"
        " {method: 'POST', body: JSON.stringify({action: " +
        Json(name).dump() + ", payload: " + payload.dump() +
        "})}); return {status: r.status, body: await r.json()}");
  };
  // Without input it runs xclip to the end and returns what it printed. With input it feeds the
  // text and returns an empty Output, so success there means only that xclip started.
  auto xclip = [&](std::vector<std::string> args, std::string input = {}) {
    proc::Command cmd;
    cmd.name = "xclip";
    cmd.args = std::move(args);
    cmd.env = {tolv::testing::XvfbSuite::Display().env()};
    if (input.empty()) return proc::Run(base::Context::Background(), std::move(cmd));
    // xclip leaves a child owning the selection; only the first process
    // is waited for.
    cmd.in = proc::Input::Data(std::move(input));
    auto child = proc::Start(base::Context::Background(), std::move(cmd));
    if (!child) return base::Result<proc::Output>(base::Fail(child.error()));
    (void)(*child)->Wait();
    return base::Result<proc::Output>(proc::Output{});
  };

  // The CR is dropped on the way: the four characters a, CR, LF, b are read back by xclip as a,
  // LF, b.
  Json wrote = action("clipboardWrite", {{"text", "a\r\nb"}});
  EXPECT_EQ(wrote["status"], 200) << wrote.dump();
  auto out = xclip({"-selection", "clipboard", "-o"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->out, "a\nb");

  // Taken before the other program copies. Only a change is checked, not the value or its
  // direction.
  const Json before = action("clipboardRevision", Json::object())["body"];
  ASSERT_TRUE(xclip({"-selection", "clipboard", "-i"}, "copied elsewhere"));
  EXPECT_TRUE(
      Eventually([&] { return action("clipboardRevision", Json::object())["body"] != before; }));
  EXPECT_EQ(action("clipboardRead", Json::object())["body"], "copied elsewhere");

  std::filesystem::create_directories(dir_ + "/files");
  std::ofstream(dir_ + "/files/one.txt") << "1";
  std::ofstream(dir_ + "/files/two.txt") << "2";
  // In text/uri-list each entry ends with CRLF, so the two files make two lines.
  ASSERT_TRUE(xclip({"-selection", "clipboard", "-t", "text/uri-list", "-i"},
                    "file://" + dir_ + "/files/one.txt\r\nfile://" + dir_ + "/files/two.txt\r\n"));
  Json content;
  // The new selection may not be visible at once, so the read is repeated until the reply has a
  // file selection. content lives outside the lambda so that the last reply can be counted and
  // printed.
  EXPECT_TRUE(Eventually([&] {
    content = action("clipboardReadContent", Json::object());
    return content["body"].contains("fileSelection");
  })) << content.dump();
  EXPECT_EQ(content["body"]["count"], 2) << content.dump();
  q.Screenshot(Name());
}

}  // namespace
}  // namespace tolv
