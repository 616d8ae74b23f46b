// quillbox: the desktop shell.
//
// Start-up of the core (data folders, HTTP client, application state) with
// the feature areas' state parts, the configuration on a thread of its own,
// then the GTK window, the commands wired to it and its event loop until the
// last window is gone.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/src/app/commands.h"
#include "shell/src/app/config.h"
#include "shell/src/app/first_page.h"
#include "shell/src/app/hooks.h"
#include "shell/src/app/runtime.h"
#include "shell/src/app/software_rendering.h"
#include "shell/src/app/startup.h"
#include "shell/src/captcha/commands.h"
#include "shell/src/cloud_workspace/area.h"
#include "shell/src/gtk/gtk_shell.h"
#include "shell/src/native_bridge/file_selections.h"
#include "shell/src/sidecar/install.h"
#include "shell/src/ui_assets.h"

namespace {

using tolv::shell::gtk::ShellOptions;

// The page file served at path, from the page built into the program.
std::optional<tolv::shell::gtk::PageFile> PageFileAt(std::string_view path) {
  const tolv::shell::ui::PageFile* f = tolv::shell::ui::FindPageFile(path);
  if (!f) return std::nullopt;
  return tolv::shell::gtk::PageFile{f->path, f->content_type, f->bytes};
}

struct ConfigJob {
  std::string data_root;
  ShellOptions options;
  bool ok = false;
};

// Builds the window's configuration: the page files, their policy and,
// in test builds, the hooks named by the environment.
void* BuildConfiguration(void* arg) {
  auto* job = static_cast<ConfigJob*>(arg);
  ShellOptions& o = job->options;
  o.pages = PageFileAt;
  o.policy = tolv::shell::ContentSecurityPolicy();
  o.web_data_dir = job->data_root + "/webkit";
  o.software_graphics = tolv::shell::SoftwareGraphics(tolv::shell::ProcessEnv);
#ifdef QUILLBOX_TEST_HOOKS
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  o.verify_proxy = env("QUILLBOX_TEST_VERIFY_PROXY");
  o.verify_ca = env("QUILLBOX_TEST_VERIFY_CA");
  o.automation_socket = env("QUILLBOX_AUTOMATION");
#endif
  job->ok = !o.policy.empty() && PageFileAt("/index.html").has_value();
  return nullptr;
}

// Runs the configuration on a thread with an 8 MiB stack and waits for it.
bool LoadConfiguration(ConfigJob& job) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, BuildConfiguration, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  pthread_join(thread, nullptr);
  return job.ok;
}

}  // namespace

int main() {
  using namespace tolv::shell;
  auto state = StartUp({});
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().message.c_str());
    return state.error().exit_code;
  }
  InstallSidecar(*state);
  InstallFileSelections(*state);
  InstallCloudWorkspaceState(*state);

  ConfigJob config;
  config.data_root = state->core->data_root;
  if (!LoadConfiguration(config)) {
    std::fprintf(stderr, "QuillBox配置加载失败。\n");
    return 101;
  }

  auto shell = gtk::GtkShell::Create(*state, std::move(config.options));
  if (!shell) {
    std::fprintf(stderr, "QuillBox启动失败：%s\n", shell.error().message().c_str());
    return 1;
  }
  // With the display open, the page's first status (the stored session's
  // refresh and the workbench client's start) begins, and the shell page
  // starts loading; both go on while the rest of start-up runs.
  CommandRuntime runtime;
  std::shared_ptr<BootStatus> boot = StartCloudWorkspaceBoot(*state, runtime);
  (*shell)->LoadPage();
  Dispatcher dispatcher(*state, **shell, runtime);
  // The cloud commands' dialogs and clipboard are the window's; the
  // verification commands lay their child views over its page.
  InstallCloudWorkspace(
      *state, dispatcher,
      NativeActionPorts{.dialogs = &(*shell)->dialogs(), .clipboard = &(*shell)->clipboard()},
      nullptr, boot);
  // When the first status is ready before the page's document is asked
  // for, it comes with the document (and its workbench frame with it) and
  // the page does not ask for it.
  if (boot) {
    (*shell)->SetFirstStatus([boot]() -> std::optional<gtk::FirstStatus> {
      auto status = boot->TakeIfDone();
      if (!status) return std::nullopt;
      return gtk::FirstStatus{
          .json = status->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
          .frame_address = WorkbenchFrameAddress(*status)};
    });
  }
  InstallCaptcha(dispatcher);
  RegisterChangeEmitter(&*state, **shell);
  (*shell)->SetDispatcher(&dispatcher);
  int status = (*shell)->Run();
  runtime.Shutdown();
  return status;
}
