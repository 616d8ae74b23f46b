#include "internal/tools/hosttools/interpreters_windows.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "internal/foundation/base/text.h"

namespace tolv::tools::hosttools::windows {
namespace {

// A computer of fake files: paths (any case) that are files, folders, or
// aliases (seen only without following links).
struct FakeComputer {
  std::set<std::string> files, folders, aliases;
  std::map<std::string, std::string> own_env;

  FileProbe Probe() const {
    FileProbe p;
    p.stat = [this](const std::string& path) -> std::optional<bool> {
      std::string k = base::AsciiLower(Clean(path));
      if (files.count(k)) return false;
      if (folders.count(k)) return true;
      return std::nullopt;
    };
    p.lstat = [this](const std::string& path) -> std::optional<bool> {
      if (aliases.count(base::AsciiLower(Clean(path)))) return false;
      return std::nullopt;
    };
    p.own_env = [this](const std::string& name) {
      auto it = own_env.find(name);
      return it == own_env.end() ? std::string() : it->second;
    };
    p.look_path = [](const std::string&) { return std::optional<std::string>(); };
    return p;
  }
};

FakeComputer With(std::initializer_list<const char*> files, std::initializer_list<const char*> aliases = {}) {
  FakeComputer c;
  for (const char* f : files) c.files.insert(base::AsciiLower(Clean(f)));
  for (const char* a : aliases) c.aliases.insert(base::AsciiLower(Clean(a)));
  return c;
}

TEST(WindowsInterpreters, GitBash) {
  struct Case {
    const char* name;
    FakeComputer computer;
    std::vector<std::string> env;
    std::optional<std::string> bash;
  } cases[] = {
      {"git cmd folder on PATH",
       With({"C:\\Program Files\\Git\\cmd\\git.exe", "C:\\Program Files\\Git\\bin\\bash.exe"}),
       {"Path=C:\\Windows\\System32;C:\\Program Files\\Git\\cmd"},
       "C:\\Program Files\\Git\\bin\\bash.exe"},
      {"only the system bash", With({"C:\\Windows\\System32\\bash.exe"}), {"PATH=C:\\Windows\\System32"}, std::nullopt},
      {"install root without PATH",
       With({"D:\\Apps\\Git\\usr\\bin\\bash.exe"}),
       {"PATH=C:\\Windows", "ProgramFiles=D:\\Apps"},
       "D:\\Apps\\Git\\usr\\bin\\bash.exe"},
      {"quoted and relative PATH elements",
       With({"C:\\Tools;x\\bash.exe", "C:\\Other\\bash.exe"}),
       {"PATH=relative\\bin;\" C:\\Tools;x \";C:\\Other"},
       "C:\\Tools;x\\bash.exe"},
      {"bash in WindowsApps is never taken",
       With({}, {"C:\\Users\\me\\AppData\\Local\\Microsoft\\WindowsApps\\bash.exe"}),
       {"PATH=C:\\Users\\me\\AppData\\Local\\Microsoft\\WindowsApps"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveWindowsGitBash(c.env, c.computer.Probe()), c.bash) << c.name;
  }
}

TEST(WindowsInterpreters, PythonCandidatesAndProbe) {
  const char* apps = "C:\\Users\\me\\AppData\\Local\\Microsoft\\WindowsApps";
  FakeComputer c = With({"C:\\Python312\\python.exe"}, {"C:\\Users\\me\\AppData\\Local\\Microsoft\\WindowsApps\\python.exe"});
  std::vector<std::string> env = {std::string("PATH=") + apps + ";C:\\Python312"};
  std::vector<std::string> probed;
  PythonProbe probe = [&](const base::Context&, const Interpreter& i, bool, const std::vector<std::string>&) {
    probed.push_back(i.program);
    return i.program.find("WindowsApps") == std::string::npos;
  };
  auto not_found = base::Error::New("executable file not found in %PATH%");
  auto py = ResolveWindowsPython(base::Context::Background(), env, false, c.Probe(), probe, not_found);
  ASSERT_TRUE(py);
  EXPECT_EQ(py->program, "C:\\Python312\\python.exe");
  EXPECT_EQ(probed, std::vector<std::string>{"C:\\Python312\\python.exe"});
  auto order = WindowsPythonCandidates(env, false, c.Probe());
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order.back().program, std::string(apps) + "\\python.exe");

  FakeComputer launcher = With({"C:\\Windows\\py.exe"});
  auto v3 = ResolveWindowsPython(base::Context::Background(), {"PATH=C:\\Nothing", "windir=C:\\Windows"}, true,
                                 launcher.Probe(), [](auto&&...) { return true; }, not_found);
  ASSERT_TRUE(v3);
  EXPECT_EQ(v3->program, "C:\\Windows\\py.exe");
  EXPECT_EQ(v3->prefix, std::vector<std::string>{"-3"});

  auto none = ResolveWindowsPython(base::Context::Background(), {"PATH=C:\\Nothing"}, true, FakeComputer{}.Probe(),
                                   [](auto&&...) { return true; }, not_found);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), not_found));
}

TEST(WindowsInterpreters, EnvironmentAndFolders) {
  FakeComputer c;
  c.own_env["COMSPEC"] = "C:\\Windows\\system32\\cmd.exe";
  EXPECT_EQ(EnvValueFold({"ComSpec=D:\\cmd.exe"}, "COMSPEC", c.Probe()), "D:\\cmd.exe");
  EXPECT_EQ(EnvValueFold({"ComSpec="}, "COMSPEC", c.Probe()), "C:\\Windows\\system32\\cmd.exe");
  EXPECT_EQ(EnvValueFold({"A=1", "a=2"}, "A", c.Probe()), "2");
  EXPECT_TRUE(IsWindowsSystemDir("C:\\WINDOWS\\SysWOW64"));
  EXPECT_TRUE(IsWindowsSystemDir("c:/windows/system32/sub"));
  EXPECT_FALSE(IsWindowsSystemDir("C:\\Windows\\System32x"));
  EXPECT_TRUE(IsWindowsAppsDir("C:\\Users\\me\\AppData\\Local\\Microsoft\\WindowsApps\\"));
  EXPECT_EQ(Clean("C:/a/./b/../c\\"), "C:\\a\\c");
  EXPECT_EQ(Clean("\\\\server\\share\\x"), "\\\\server\\share\\x");
  FakeComputer pwsh = With({"C:\\Program Files\\PowerShell\\7\\pwsh.exe"});
  EXPECT_EQ(ResolveWindowsExecutable({"PATH=C:\\Program Files\\PowerShell\\7"}, "pwsh.exe", pwsh.Probe()),
            "C:\\Program Files\\PowerShell\\7\\pwsh.exe");
  EXPECT_EQ(ResolveWindowsExecutable({"PATH=C:\\x"}, "pwsh.exe", pwsh.Probe()), std::nullopt);
}

}  // namespace
}  // namespace tolv::tools::hosttools::windows
