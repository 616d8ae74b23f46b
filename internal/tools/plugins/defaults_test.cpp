/*
 * Checks the built-in plugins from table to running process: what the set lists, what an install
 * writes, and how the installed Python servers answer. The server tests install both plugins into
 * a temporary folder, feed JSON-RPC messages to server.py line by line through a Python harness,
 * and parse its output back into values. Replies are then read by position, with the harness's
 * record of HTTP requests as the last line. These tests need /usr/bin/python3 and a loopback port.
 */
#include "internal/tools/plugins/defaults.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/tools/plugins/archive.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::tools::plugins {
namespace {

namespace fs = std::filesystem;

// The mask drops the file type bits and keeps the permissions with the setuid, setgid and sticky
// bits. After a failed stat the zeroed struct gives 0, so a comparison with a real mode fails as
// well.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(DefaultPlugins, TheEmbeddedSet) {
  auto all = DefaultPlugins();
  // Fatal, because the lines below index both elements.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].manifest.name, "tolv-plugin");
  EXPECT_EQ(all[0].manifest.version, "0.1.1");
  EXPECT_EQ(all[0].manifest.kind, "guest");
  EXPECT_EQ(all[0].manifest.ServerCommand(), (std::vector<std::string>{"python3", "server.py"}));
  EXPECT_EQ(all[1].manifest.name, "use-tolv");
  EXPECT_EQ(all[1].manifest.version, "0.1.0");
  EXPECT_EQ(all[1].manifest.kind, "host");
  EXPECT_TRUE(all[1].manifest.Supported());
  // The order is that in which the translations are iterated, so a new language goes in at its
  // byte-order place, "prs" before "ps". Both plugins are held to this one list: a translation
  // added to one of them must be added to the other and here.
  const std::vector<std::string> languages = {"am", "ar", "be", "es", "fa",    "fr", "ko", "my",
                                              "prs", "ps", "ru", "so", "ti", "zh-CN", "zh-TW"};
  for (const auto& p : all) {
    EXPECT_EQ(p.manifest.Unavailable("0.2.0", true), "") << p.manifest.name;
    std::vector<std::string> got;
    for (const auto& [tag, text] : p.i18n) {
      got.push_back(tag);
      EXPECT_FALSE(text.display_name.empty()) << tag;
      EXPECT_FALSE(text.description.empty()) << tag;
    }
    EXPECT_EQ(got, languages) << p.manifest.name;
    // SHA-256 gives 32 bytes, written as 64 hexadecimal digits.
    EXPECT_EQ(p.digest.size(), 64u);
  }
  EXPECT_EQ(all[0].i18n.at("zh-CN").display_name, "插件工坊（查找与创建）");
  EXPECT_EQ(all[1].i18n.at("zh-CN").display_name, "控制 Tolv");
  EXPECT_FALSE(DefaultPluginByName("nope"));
  // The dots and the slash break the name rule, so the lookup ends before the path is compared
  // with the table.
  EXPECT_FALSE(DefaultPluginByName("../use-tolv"));
}

TEST(DefaultPlugins, InstallWritesTheBuiltInCopy) {
  platform::testing::TempDir temp{"tolv-defaults"};
  ASSERT_TRUE(temp);
  // Neither config nor plugins exists yet. The first install makes them, and the 0700 checked at
  // the end is the mode it gives the plugins folder.
  const std::string plugins = temp.path() + "/config/plugins";
  for (const auto& p : DefaultPlugins()) {
    const std::string& name = p.manifest.name;
    auto digest = InstallDefaultPlugin(name, plugins);
    ASSERT_TRUE(digest) << digest.error().message();
    // Three digests must agree: the one listed, the one the install returns, and below it the one
    // ArchivePlugin computes from the files on disk. The first two come from the table, so the
    // third is what shows that the files and folders were written in full.
    EXPECT_EQ(*digest, p.digest);
    // The digest is the one the archive computes over the written folder.
    auto archive = ArchivePlugin(plugins + "/" + name, name);
    ASSERT_TRUE(archive) << archive.error().message();
    EXPECT_EQ(archive->digest, p.digest);
    // The ending .py brings the execute bits; plugin.json has none of the script endings and gets
    // 0644.
    EXPECT_EQ(ModeOf(plugins + "/" + name + "/server.py"), 0755u);
    EXPECT_EQ(ModeOf(plugins + "/" + name + "/plugin.json"), 0644u);
    EXPECT_EQ(InstallDefaultPlugin(name, plugins).error().message(), "plugin " + name + " is already installed");
  }
  EXPECT_EQ(ModeOf(plugins), 0700u);
  EXPECT_EQ(InstallDefaultPlugin("nope", plugins).error().message(), "unknown default plugin");
  for (const auto& e : fs::directory_iterator(plugins)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".installing-default-")) << e.path();
  }
}

TEST(DefaultPlugins, AnotherSetStandsIn) {
  // Static, because the set keeps a span and not a copy. The paths are in byte order, as the
  // embedded table's are. The folder "bad" holds a manifest that names "other", so it can be found
  // under neither name.
  static constexpr std::pair<std::string_view, std::string_view> kFiles[] = {
      {"bad/plugin.json", R"({"name":"other","version":"1","description":"d","permissions":[],"command":["x"]})"},
      {"demo/a/b.txt", "b"},
      {"demo/plugin.json", R"({"name":"demo","version":"9.0.0","description":"d","permissions":[],"command":["x"]})"},
      {"demo/run.sh", "echo\n"},
  };
  DefaultSet set{EmbeddedFiles(kFiles)};
  auto all = set.All();
  ASSERT_EQ(all.size(), 1u) << "a folder whose manifest names another plugin is not a default plugin";
  platform::testing::TempDir temp{"tolv-defaults"};
  ASSERT_TRUE(temp);
  auto digest = set.Install("demo", temp.path());
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(ModeOf(temp.path() + "/demo/run.sh"), 0755u);
  EXPECT_EQ(ModeOf(temp.path() + "/demo/a/b.txt"), 0644u);
  // The table has no entry for folder a; it is derived from the path a/b.txt.
  EXPECT_EQ(ModeOf(temp.path() + "/demo/a"), 0755u);
  auto archive = ArchivePlugin(temp.path() + "/demo", "demo");
  ASSERT_TRUE(archive) << archive.error().message();
  EXPECT_EQ(archive->digest, *digest) << "the sub-folder has its record too";
}

// Runs the installed control server with the lines as its input, with a
// loopback HTTP server standing in for the workspace-control API when
// control is set; prints the server's output, then one line with what the
// stand-in saw.
std::string RunControlServer(const std::string& server, const std::string& lines, bool control) {
  // The harness takes three arguments: the server's path, the input lines, and "1" or "0" for
  // control. The input is handed over whole and then closed, so a server that reads to the end of
  // its input stops by itself; after 30 seconds the run is ended as a failure.
  proc::Command cmd;
  cmd.name = "/usr/bin/python3";
  cmd.args = {"-c",
              "import http.server,json,os,subprocess,sys,threading\n"
              "seen=[]\n"
              "class H(http.server.BaseHTTPRequestHandler):\n"
              "  def log_message(self,*a): pass\n"
              "  def reply(self):\n"
              "    n=int(self.headers.get('Content-Length') or 0)\n"
              "    body=self.rfile.read(n).decode() if n else ''\n"
              "    seen.append([self.command,self.path,self.headers.get('Authorization'),body])\n"
              "    if self.path=='/extensions':\n"
              "      self.send_response(409); self.end_headers(); self.wfile.write(b' busy \\n'); return\n"
              "    data=json.dumps({'ready':True,'name':'工作区'}).encode()\n"
              "    self.send_response(200); self.send_header('Content-Type','application/json'); self.end_headers(); self.wfile.write(data)\n"
              "  do_GET=reply\n"
              "  do_POST=reply\n"
              "s=http.server.HTTPServer(('127.0.0.1',0),H)\n"
              "threading.Thread(target=s.serve_forever,daemon=True).start()\n"
              "env=dict(os.environ)\n"
              "env.pop('WORKSPACE_CONTROL_URL',None); env.pop('WORKSPACE_CONTROL_TOKEN',None)\n"
              "if sys.argv[3]=='1':\n"
              "  env['WORKSPACE_CONTROL_URL']='http://127.0.0.1:%d/'%s.server_port\n"
              "  env['WORKSPACE_CONTROL_TOKEN']='  tok-1 '\n"
              "  env['HTTP_PROXY']='http://127.0.0.1:9'\n"
              "out=subprocess.run([sys.executable,sys.argv[1]],input=sys.argv[2].encode(),capture_output=True,env=env,timeout=30)\n"
              "sys.stdout.write(out.stdout.decode())\n"
              "print(json.dumps(seen))\n",
              server, lines, control ? "1" : "0"};
  auto out = proc::Run(base::Context::Background(), std::move(cmd));
  EXPECT_TRUE(out) << (out ? "" : out.error().message());
  return out ? out->out : "";
}

std::vector<json::Value> Lines(const std::string& text) {
  std::vector<json::Value> out;
  size_t start = 0;
  // A final newline ends the loop without an empty element: "1\n2\n" gives two values. An empty
  // line in between would be parsed and reported as a failure.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // Without a newline nl is npos, and the huge count is cut by substr to the rest of the text.
    auto v = json::Parse(text.substr(start, nl - start));
    EXPECT_TRUE(v) << text.substr(start, nl - start);
    // A line that does not parse is left out, which moves the later ones down, so the callers
    // check the size before they index.
    if (v) out.push_back(*v);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// Both servers run from installed copies, not from the source tree, so these tests also cover what
// the install wrote.
class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_);
    ASSERT_TRUE(InstallDefaultPlugin("use-tolv", temp_.path()));
    ASSERT_TRUE(InstallDefaultPlugin("tolv-plugin", temp_.path()));
  }
  std::string Server(const std::string& name = "use-tolv") { return temp_.path() + "/" + name + "/server.py"; }
  platform::testing::TempDir temp_{"tolv-control"};
};

// The arguments are raw JSON and must be on one line, since a newline ends the message.
std::string Call(int id, const std::string& tool, const std::string& args = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + args + "}}\n";
}

TEST_F(ControlServerTest, ProtocolAndTools) {
  // The message after the first is an empty line, which must bring no reply and no error. The
  // notification has no id and gets no reply either.
  const std::string in = std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})") +
                         "\n\n" + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n" +
                         R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{}})" + "\n" +
                         R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})" + "\n" +
                         R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})" + "\n" +
                         R"({"jsonrpc":"2.0","id":5,"method":"ping"})" + "\n" + Call(6, "workspace_get_status") +
                         Call(7, "workspace_manage_extension", R"({"action":"stop"})") +
                         Call(8, "workspace_manage_extension", R"({"action":"enable"})") +
                         Call(9, "workspace_update_appearance") + Call(10, "workspace_update_preferences") +
                         Call(11, "nope") + Call(12, "workspace_list_capabilities");
  auto lines = Lines(RunControlServer(Server(), in, false));
  ASSERT_EQ(lines.size(), 13u) << "eleven replies, no reply to the notification, then the stand-in's record";
  EXPECT_EQ(lines[0]["id"], 1);
  EXPECT_EQ(lines[0]["result"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ(lines[0]["result"]["serverInfo"], (json::Value{{"name", "workspace-control"}, {"version", "0.1.0"}}));
  EXPECT_EQ(lines[1]["id"], 2);
  // The first request named a protocol version and got it back; this one named none and gets the
  // server's default.
  EXPECT_EQ(lines[1]["result"]["protocolVersion"], "2024-11-05");
  // The JSON-RPC code for an unknown method. An unknown tool, further down, is instead a normal
  // result marked isError.
  EXPECT_EQ(lines[2]["error"]["code"], -32601);
  EXPECT_EQ(lines[2]["error"]["message"], "method not found");
  const auto& tools = lines[3]["result"]["tools"];
  std::vector<std::string> names;
  for (const auto& t : tools) {
    names.push_back(t["name"]);
    EXPECT_EQ(t["_meta"]["ui"]["visibility"], json::Value::array({"model"}));
    EXPECT_EQ(t["inputSchema"]["type"], "object");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"workspace_list_capabilities", "workspace_get_status",
                                             "workspace_update_appearance", "workspace_update_preferences",
                                             "workspace_manage_extension"}));
  EXPECT_EQ(lines[4]["result"], json::Value::object());
  // Tool failures arrive inside result, with isError set and the text in the first content item,
  // so a look at the error member would miss them.
  auto errorText = [&](size_t i) {
    EXPECT_EQ(lines[i]["result"]["isError"], true) << i;
    return lines[i]["result"]["content"][0]["text"].get<std::string>();
  };
  EXPECT_EQ(errorText(5), "control bridge is not configured in this session");
  // No control API is configured in this run, yet these calls get messages about their arguments:
  // the arguments are checked before the connection is.
  EXPECT_EQ(errorText(6), "action must be enable, disable, or reload");
  EXPECT_EQ(errorText(7), "name is required for enable and disable");
  EXPECT_EQ(errorText(8), "provide at least one appearance field to update");
  EXPECT_EQ(errorText(9), "provide at least one preference field to update");
  EXPECT_EQ(errorText(10), "unknown tool: nope");
  // Listing the capabilities works without the control API, and a success has no isError member at
  // all.
  EXPECT_FALSE(lines[11]["result"].contains("isError"));
  // The tool's answer is JSON held in a text string, so it takes a second parse.
  auto caps = json::Parse(lines[11]["result"]["content"][0]["text"].get<std::string>());
  ASSERT_TRUE(caps);
  EXPECT_EQ((*caps)["manual_only"].size(), 5u);
  EXPECT_EQ(lines[12], json::Value::array());
}

TEST_F(ControlServerTest, CallsTheControlAPIWithTheToken) {
  const std::string in = Call(1, "workspace_get_status") +
                         Call(2, "workspace_update_appearance", R"({"mode":"dark","ui_font_size":14})") +
                         Call(3, "workspace_manage_extension", R"({"action":"reload"})");
  const std::string out = RunControlServer(Server(), in, true);
  auto lines = Lines(out);
  ASSERT_EQ(lines.size(), 4u) << out;
  const std::string status = lines[0]["result"]["content"][0]["text"];
  EXPECT_EQ(status, "{\n  \"ready\": true,\n  \"name\": \"工作区\"\n}");
  EXPECT_FALSE(lines[0]["result"].contains("isError"));
  // The 409 becomes a failed tool result that carries the response body.
  EXPECT_EQ(lines[2]["result"]["isError"], true);
  EXPECT_EQ(lines[2]["result"]["content"][0]["text"], "busy") << "the error body, trimmed";
  const auto& seen = lines[3];
  ASSERT_EQ(seen.size(), 3u) << "the system proxy is not used";
  // Each record is method, path, Authorization header and body. The token arrives without its
  // blanks, and a GET has an empty body.
  EXPECT_EQ(seen[0], (json::Value::array({"GET", "/status", "Bearer tok-1", ""})));
  EXPECT_EQ(seen[1][1], "/appearance");
  // The body is compared as parsed JSON, so spacing and key order do not matter.
  EXPECT_EQ(json::Parse(seen[1][3].get<std::string>()).value(), (json::Value{{"mode", "dark"}, {"ui_font_size", 14}}));
  // A reload needs no name, unlike enable and disable; the server sends an empty one.
  EXPECT_EQ(json::Parse(seen[2][3].get<std::string>()).value(), (json::Value{{"action", "reload"}, {"name", ""}}));
}

TEST_F(ControlServerTest, TheStudioServerAnswersTheBaseMethods) {
  // This initialize has no params member, which the server must accept. The harness is the same as
  // for the control server, with control off.
  const std::string in = std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})") + "\n" +
                         R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n" +
                         R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" + "\n" +
                         R"({"jsonrpc":"2.0","id":3,"method":"ping"})" + "\n" +
                         R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"x"}})" + "\n";
  auto lines = Lines(RunControlServer(Server("tolv-plugin"), in, false));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0]["result"]["serverInfo"], (json::Value{{"name", "plugin-studio"}, {"version", "0.1.0"}}));
  std::vector<std::string> names;
  for (const auto& t : lines[1]["result"]["tools"]) names.push_back(t["name"]);
  // The order counts as well as the names, so a tool added to the server needs its place in this
  // list.
  EXPECT_EQ(names, (std::vector<std::string>{"search_plugins", "plugin_get_guide", "plugin_scaffold", "plugin_validate",
                                             "plugin_submit_draft", "plugin_list_drafts"}));
  EXPECT_EQ(lines[2]["result"], json::Value::object());
  EXPECT_EQ(lines[3]["result"]["isError"], true);
  // The call names a tool but leaves out its arguments; the answer is still about the unknown
  // name.
  EXPECT_EQ(lines[3]["result"]["content"][0]["text"], "unknown tool: x");
}

}  // namespace
}  // namespace tolv::tools::plugins
