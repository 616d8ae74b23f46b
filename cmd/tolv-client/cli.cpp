/*
 * Turns a list of words into one call on the Commands table. Main hands "agent" straight to its
 * handler; other words go to Run, which answers help and verify-web-assets first, then opens the
 * configuration and passes the resulting Env to the function for that command. Those functions
 * check the remaining words before they call a handler, so a refused command line has had no
 * effect through one. JSON results leave through WriteValue, and errors travel back to Main, where
 * cmdline::Finish turns them into the exit code.
 */
#include "cmd/tolv-client/cli.h"

#include <utility>

#include "internal/foundation/cmdline/cmdline.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/version/version.h"

namespace tolv::client {
namespace {

using cmdline::WriteValue;

// The answer of diagnostics, whose handler gives back only an error: {"status":"ok"}.
struct StatusObject {
  std::string status;
};

// The pointer only selects this overload by type and is not read.
constexpr auto JsonFields(const StatusObject*) {
  return json::Fields(json::Field("status", &StatusObject::status));
}

base::Error Usage(std::string_view text) { return base::Error::New(std::string(text)); }

// Options may come in any order and repeat; with two --managed-config options the last one wins.
base::Error RunServe(const Env& env, const std::vector<std::string>& w, const Commands& c) {
  bool ready = false;
  std::string managed;
  for (size_t i = 1; i < w.size(); ++i) {
    if (w[i] == "--json") {
      ready = true;
    } else if (w[i] == "--managed-config") {
      // An empty path is refused here because below an empty string means that the option was not
      // given.
      if (i + 1 >= w.size() || w[i + 1].empty()) return Usage("serve --managed-config PATH");
      managed = w[++i];
    } else {
      return Usage("unsupported serve option");
    }
  }
  ServeOptions opts;
  // Resolved after the loop, so an unsupported word further on is reported first and only the last
  // path given is made absolute.
  if (!managed.empty()) {
    auto abs = AbsPath(managed);
    if (!abs) return abs.error();
    opts.managed_config = std::move(*abs);
    opts.ready = ready;  // the ready line belongs to managed connections only
  }
  return c.serve(env, opts);
}

// Unlike RunServe, this resolves each path as it meets it. --json is accepted without effect, as
// the result is JSON either way.
base::Error RunDesktop(const Env& env, const std::vector<std::string>& w, const Commands& c) {
  DesktopOptions opts;
  for (size_t i = 1; i < w.size(); ++i) {
    if (w[i] == "--json") {
      continue;
    } else if (w[i] == "--existing") {
      opts.existing = true;
    } else if (w[i] == "--complete-update") {
      opts.complete_update = true;
    } else if (w[i] == "--managed-config") {
      if (i + 1 >= w.size() || w[i + 1].empty()) return Usage("desktop --managed-config PATH");
      auto abs = AbsPath(w[++i]);
      if (!abs) return abs.error();
      opts.managed_config = std::move(*abs);
    } else {
      return Usage("unsupported desktop option");
    }
  }
  return WriteValue(env.io, c.desktop(env, opts));
}

base::Error RunPrepareUpdate(const Env& env, const std::vector<std::string>& w, const Commands& c) {
  bool stop = false;
  for (size_t i = 1; i < w.size(); ++i) {
    if (w[i] == "--stop")
      stop = true;
    else if (w[i] != "--json")
      return Usage("unsupported update option");
  }
  return WriteValue(env.io, c.prepare_update(env, stop));
}

// --config and --managed-config mean the same here, and the last one given wins. The path is
// required, while a missing --json is let through.
base::Error RunManagedConnect(const Env& env, const std::vector<std::string>& w,
                              const Commands& c) {
  constexpr std::string_view kUsage = "managed-connect --json --config PATH";
  std::string path;
  for (size_t i = 1; i < w.size(); ++i) {
    if (w[i] == "--json") {
      continue;
    } else if (w[i] == "--config" || w[i] == "--managed-config") {
      if (i + 1 >= w.size() || w[i + 1].empty()) return Usage(kUsage);
      path = w[++i];
    } else {
      return Usage("unsupported managed-connect option");
    }
  }
  // The loop refuses empty values, so an empty path means that neither option was given.
  if (path.empty()) return Usage(kUsage);
  auto abs = AbsPath(path);
  if (!abs) return abs.error();
  return WriteValue(env.io, c.managed_connect(env, *abs));
}

// Matched by exact word count and position, not by a loop. The path is handed on as written;
// RunServe, by contrast, makes its path absolute.
base::Error RunRelay(const Env& env, const std::vector<std::string>& w, const Commands& c) {
  RelayOptions opts;
  if (w.size() == 2 && w[1] == "controller") {
    return c.relay(env, opts);
  }
  if (w.size() == 4 && w[1] == "controller" && w[2] == "--managed-config" && !w[3].empty()) {
    opts.managed_config = w[3];
    return c.relay(env, opts);
  }
  return Usage("unsupported client service");
}

// Takes the words by value because the long form is rewritten to the short one: {diagnostics,
// --json, --connection, c1, /d.zip} becomes {diagnostics, --json, /d.zip}, with c1 kept aside.
base::Error RunDiagnostics(const Env& env, std::vector<std::string> w, const Commands& c) {
  std::string connection;
  if (w.size() == 5 && w[1] == "--json" && w[2] == "--connection") {
    connection = w[3];
    w = {w[0], w[1], w[4]};
  }
  // One check serves both forms after the rewrite. A --connection without a path has four words,
  // is not rewritten and fails here.
  if (w.size() != 3 || w[1] != "--json") return Usage("diagnostics --json /absolute/path.zip");
  if (base::Error err = c.diagnostics(env, connection, w[2])) return err;
  return WriteValue(env.io, json::Encode(StatusObject{"ok"}));
}

// The request is passed on unread; its form is the handler's to check.
base::Error RunDesktopFile(const Env& env, const std::vector<std::string>& w, const Commands& c) {
  if (w.size() != 5 || w[1] != "--json" || w[2] != "--connection" || w[3].empty())
    return Usage("desktop-file --json --connection ID REQUEST");
  return WriteValue(env.io, c.desktop_file(env, w[3], w[4]));
}

// The handler takes the directory before the access flag, the reverse of the word order: "read /d"
// becomes ("/d", true).
base::Error RunShareProject(const Env& env, const std::vector<std::string>& w, const Commands& c) {
  if (w.size() != 6 || w[1] != "--json" || w[2] != "--connection" || w[3].empty() ||
      (w[4] != "read" && w[4] != "write"))
    return Usage("share-project --json --connection ID read|write DIRECTORY");
  return WriteValue(env.io, c.share_project(env, w[3], w[5], w[4] == "read"));
}

// upload-files, clipboard-files and browser-file share their first words.
base::Error RunFileCommand(const Env& env, std::vector<std::string> w, const Commands& c) {
  // At least four words, so at least two follow --json; the indexing of args below relies on it.
  if (w.size() <= 3 || w[1] != "--json") return Usage("invalid file command");
  std::string connection;
  if (w[2] == "--connection") {
    // Six words or more leave at least four after the erase, which keeps the same guarantee for
    // args.
    if (w.size() <= 5 || w[3].empty()) return Usage("missing connection identity");
    connection = w[3];
    w.erase(w.begin() + 2, w.begin() + 4);
  }
  std::vector<std::string> args(w.begin() + 2, w.end());
  const std::string& cmd = w[0];
  if (cmd == "clipboard-files") {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    return WriteValue(env.io, c.clipboard_files(env, connection, args[0], rest));
  }
  if (cmd == "upload-files") {
    if (args.size() < 3) return Usage("no selected files");
    std::vector<std::string> files(args.begin() + 2, args.end());
    return WriteValue(env.io, c.upload_files(env, connection, args[0], args[1], files));
  }
  // Run sends only three command names here, so this is browser-file. Without a third argument the
  // path is empty.
  if (args.size() != 2 && args.size() != 3) return Usage("invalid download command");
  std::string path = args.size() == 3 ? args[2] : std::string();
  return WriteValue(env.io, c.browser_file(env, connection, args[0], args[1], path));
}

}  // namespace

std::string HelpText() {
  return "Tolv remote client " + version::Version() +
         "\nCommands: desktop --json, serve, prepare-update. Workloads run on the selected remote "
         "host.\n";
}

base::Result<std::string> ResolveConfigPath() {
  // Run gives OpenEnv the same default path; change both together, or this answer will differ from
  // the file that Run uses.
  return cmdline::ResolveConfigPath(".tolv/client/config.json");
}

base::Error Run(const std::vector<std::string>& words, const Commands& commands, const IO& io) {
  // Answered before OpenEnv, so help needs no configuration and sets no default event store. Words
  // after it are ignored.
  if (words.empty() || words[0] == "help" || words[0] == "--help") return io.out(HelpText());
  const std::string& cmd = words[0];
  if (cmd == "verify-web-assets") {
    if (words.size() > 1) return Usage("verify-web-assets does not accept arguments");
    return commands.verify_web_assets();
  }

  // Unknown commands get this far too, which is why their refusal can be logged.
  auto opened = cmdline::OpenEnv(".tolv/client/config.json", io);
  if (!opened) return opened.error();
  const Env& env = *opened;

  if (cmd == "serve") return RunServe(env, words, commands);
  if (cmd == "log-relay") return RunRelay(env, words, commands);
  if (cmd == "app-update") return WriteValue(io, AppUpdate());
  if (cmd == "diagnostics") return RunDiagnostics(env, words, commands);
  if (cmd == "diagnostic-event") return DiagnosticEvent(env);
  if (cmd == "interface-language") {
    if (words.size() != 2 || words[1] != "--json") return Usage("interface-language --json");
    return WriteValue(io, InterfaceLanguage(env));
  }
  if (cmd == "desktop") return RunDesktop(env, words, commands);
  if (cmd == "prepare-update") return RunPrepareUpdate(env, words, commands);
  if (cmd == "managed-connect") return RunManagedConnect(env, words, commands);
  if (cmd == "desktop-file") return RunDesktopFile(env, words, commands);
  if (cmd == "share-project") return RunShareProject(env, words, commands);
  if (cmd == "upload-files" || cmd == "clipboard-files" || cmd == "browser-file")
    return RunFileCommand(env, words, commands);
  return Usage(kRefusal);
}

int Main(const std::vector<std::string>& words, const Commands& commands, const IO& io) {
  // The agent handler writes its own output and picks its own exit code, so it bypasses both Run
  // and Finish.
  if (!words.empty() && words[0] == "agent") {
    std::vector<std::string> args(words.begin() + 1, words.end());
    return commands.agent(args, io);
  }
  return cmdline::Finish(Run(words, commands, io), io);
}

}  // namespace tolv::client
