// guest-link: drives the guest link, the guest profile rewriting and the two
// environment backends from the command line, for the end-to-end tests and
// the benchmark. It is not a product command.
//
//   guest-link [--config DIR] [--instance-dir DIR] OP [ARG...]
//
// --config defaults to the folder of TOLV_CONFIG; --instance-dir to the
// service's instance folder rule. The SSH target is "tolv-container" when
// container.json exists in the configuration folder, else "vuvu-" and the
// instance folder's last element. Success exits 0 and writes only the
// result; failure exits 1 and writes the error's text and a newline to
// standard error.
//
// OP: run SCRIPT | quick SCRIPT | batch | wrap COMMAND | identity | snapshot |
//     rewrite | container-load | container-state | container-inspect |
//     vm-child-env HOME | vm-instance HOME NAME |
//     vm-rotate-identity HOME NAME JSON | vm-set-hostname HOME NAME HOSTNAME
#include <stdlib.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include "internal/foundation/json/nlohmann.h"
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/guest/containerenv/containerenv.h"
#include "internal/guest/environment/local_runtime.h"
#include "internal/guest/guestlink/link.h"
#include "internal/guest/guestprofile/profile.h"
#include "internal/guest/guestprofile/rewrite.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/vm/vuvu/vuvu.h"
#include "internal/service/workbench/managed_host.h"

namespace {

using namespace tolv;

int Fail(const std::string& text) {
  std::cerr << text << "\n";
  return 1;
}

// The service's managed-host rule: config.json's managed_host, else the
// switch in the environment.
bool ManagedHost(const std::string& config_dir) {
  std::ifstream in(config_dir + "/config.json");
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    auto v = nlohmann::json::parse(ss.str(), nullptr, false);
    if (v.is_object() && v.contains("managed_host") && v["managed_host"].is_boolean() &&
        v["managed_host"]) {
      return true;
    }
  }
  const char* env = ::getenv("TOLV_MANAGED_HOST");
  return tolv::service::workbench::ManagedHostSwitch(env ? env : "");
}

class ToolHost : public tolv::guest::environment::Host {
 public:
  explicit ToolHost(std::string dir) : dir_(std::move(dir)), config_(dir_ + "/config.json") {}
  const std::string& Profile() const override { return dir_; }
  const std::string& ConfigPath() const override { return config_; }
  base::Context LifetimeContext() override { return base::Context::Background(); }
  std::mutex& OperationLock() override { return op_; }
  bool JobBusy() override { return false; }
  void SetReady(bool, const tolv::guest::environment::GuestCredentials&) override {}
  bool Ready() override { return true; }
  std::shared_ptr<jobs::Execution> CurrentExecution() override { return nullptr; }
  bool IsManagedHost() override { return ManagedHost(dir_); }

 private:
  std::string dir_, config_;
  std::mutex op_;
};

class ToolPlace : public tolv::guest::guestlink::Place {
 public:
  ToolPlace(std::string config_dir, std::string instance_dir)
      : config_dir_(std::move(config_dir)), instance_dir_(std::move(instance_dir)) {}
  std::string InstanceDir() override { return instance_dir_; }
  base::Context LifetimeContext() override { return base::Context::Background(); }
  std::string SSHTarget() override {
    if (tolv::guest::containerenv::Configured(config_dir_)) return "tolv-container";
    return "vuvu-" + platform::BaseOf(instance_dir_);
  }

 private:
  std::string config_dir_, instance_dir_;
};

std::string ReadStdin() {
  std::stringstream ss;
  ss << std::cin.rdbuf();
  return ss.str();
}

// Runs each request as soon as its line is read, on a worker thread that
// is idle or else a new one; replies in completion order. Workers are
// kept for the next requests, so a request costs no thread start.
int Batch(tolv::guest::guestlink::Link& link) {
  std::mutex mu;
  std::condition_variable cv;       // a reply was written
  std::condition_variable work_cv;  // a request was queued, or the input ended
  int running = 0;
  int idle = 0;
  bool ended = false;
  std::deque<nlohmann::json> queue;
  std::vector<std::thread> threads;
  std::string bad;  // the input line that ended the batch
  auto reply = [&](const nlohmann::json& id, bool used, const std::string& out,
                   const std::string& err, const std::string& error) {
    nlohmann::ordered_json line = {
        {"id", id}, {"used", used}, {"stdout", out}, {"stderr", err}, {"error", error}};
    std::lock_guard lock(mu);
    std::cout << line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n"
              << std::flush;
    --running;
    cv.notify_all();
  };
  // One request, as the guest link runs it.
  auto run = [&](const nlohmann::json& req) {
    const nlohmann::json id = req.contains("id") ? req["id"] : nlohmann::json();
    const std::string script = req.value("script", "");
    base::Context ctx = base::Context::Background();
    base::CancelFunc cancel = [] {};
    if (req.contains("timeout_ms")) {
      auto [c, f] =
          base::WithTimeout(ctx, std::chrono::milliseconds(req["timeout_ms"].get<int64_t>()));
      ctx = c;
      cancel = f;
    }
    if (req.contains("input") || req.contains("limit")) {
      const std::string input = req.value("input", "");
      const int64_t limit = req.value("limit", int64_t{65536});
      // Whether the session carried it: asked of the session directly.
      tolv::guest::guestlink::SharedReply probe = link.Shared(ctx, script, std::string_view(input), limit + 256);
      if (probe.used) {
        std::string error = probe.error ? probe.error.message() : "";
        if (!probe.error && static_cast<int64_t>(probe.out.size()) > limit) {
          error = tolv::guest::guestlink::ErrResponseLimit().message();
        } else if (!probe.error && probe.code != 0) {
          error = "guest control script: exit status " + std::to_string(probe.code);
        }
        reply(id, true, error.empty() || probe.code != 0 ? probe.out : "", probe.err, error);
      } else {
        tolv::guest::guestlink::ScriptOutput r = link.QuickInput(ctx, script, input, limit);
        reply(id, false, r.out, r.err, r.error ? r.error.message() : "");
      }
    } else {
      tolv::guest::guestlink::SharedReply probe = link.Shared(ctx, script, std::nullopt, 0);
      if (probe.used) {
        std::string error = probe.error ? probe.error.message() : "";
        std::string out = probe.out;
        if (!probe.error && out.size() > tolv::guest::guestlink::kMaxOutput) {
          error = tolv::guest::guestlink::ErrResponseLimit().message();
          out.clear();
        } else if (!probe.error && probe.code != 0) {
          error = "guest control script: exit status " + std::to_string(probe.code);
          out.clear();
        }
        reply(id, true, out, probe.err, error);
      } else {
        auto out = link.Run(ctx, script);
        reply(id, false, out ? *out : "", "", out ? "" : out.error().message());
      }
    }
    cancel();
  };
  for (std::string text; std::getline(std::cin, text);) {
    if (text.empty()) continue;
    auto req = nlohmann::json::parse(text, nullptr, false);
    if (!req.is_object()) {
      bad = "batch: not a JSON object: " + text;
      break;
    }
    if (req.value("wait", false)) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return running == 0; });
      continue;
    }
    {
      std::lock_guard lock(mu);
      ++running;
      queue.push_back(std::move(req));
      if (idle > 0) {
        --idle;
        work_cv.notify_one();
        continue;
      }
    }
    threads.emplace_back([&] {
      std::unique_lock lock(mu);
      for (;;) {
        work_cv.wait(lock, [&] { return !queue.empty() || ended; });
        if (queue.empty()) return;
        nlohmann::json req = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        run(req);
        lock.lock();
        ++idle;
      }
    });
  }
  {
    std::lock_guard lock(mu);
    ended = true;
  }
  work_cv.notify_all();
  for (auto& t : threads) t.join();
  link.CloseSession();
  return bad.empty() ? 0 : Fail(bad);
}

int Main(std::vector<std::string> args) {
  std::string config_dir;
  if (const char* c = ::getenv("TOLV_CONFIG"); c != nullptr && *c != '\0')
    config_dir = platform::DirOf(c);
  std::string instance_dir;
  while (!args.empty() && (args[0] == "--config" || args[0] == "--instance-dir")) {
    if (args.size() < 2)
      return Fail("usage: guest-link [--config DIR] [--instance-dir DIR] OP [ARG...]");
    (args[0] == "--config" ? config_dir : instance_dir) = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty())
    return Fail("usage: guest-link [--config DIR] [--instance-dir DIR] OP [ARG...]");
  const std::string op = args[0];

  ToolHost host(config_dir);
  tolv::guest::environment::LocalRuntime runtime;
  runtime.Attach(host);
  if (instance_dir.empty()) instance_dir = runtime.GuestInstanceDir();
  ToolPlace place(config_dir, instance_dir);
  tolv::guest::guestlink::LinkOptions options;
  options.managed_host = [&] { return host.IsManagedHost(); };
  tolv::guest::guestlink::Link link(place, config_dir, std::move(options));
  const base::Context ctx = base::Context::Background();

  if ((op == "run" || op == "quick") && args.size() == 2) {
    auto out = op == "run" ? link.Run(ctx, args[1]) : link.Quick(ctx, args[1]);
    link.CloseSession();
    if (!out) return Fail(out.error().message());
    std::cout << *out;
    return 0;
  }
  if (op == "batch" && args.size() == 1) return Batch(link);
  if (op == "wrap" && args.size() == 2) {
    std::cout << link.WrapAsWorkUser(args[1]) << "\n";
    return 0;
  }
  if (op == "identity" && args.size() == 1) {
    auto [user, home] = link.GuestWorkIdentity();
    std::cout << user << "\n" << home << "\n";
    return 0;
  }
  if (op == "snapshot" && args.size() == 1) {
    auto out = link.GuestScript(ctx, link.GuestConnectionSnapshotScript());
    if (!out) return Fail(out.error().message());
    std::cout << *out;
    return 0;
  }
  if (op == "rewrite" && args.size() == 1) {
    auto text = tolv::guest::guestprofile::LinuxTemplate(config_dir, ReadStdin());
    if (!text) return Fail(text.error().message());
    std::cout << *text;
    return 0;
  }
  if (op.starts_with("container-") && args.size() == 1) {
    tolv::guest::containerenv::Options o;
    o.managed_host = [&] { return host.IsManagedHost(); };
    auto rt = tolv::guest::containerenv::Runtime::Load(config_dir, std::move(o));
    if (!rt) return Fail(rt.error().message());
    if (op == "container-load") {
      std::cout << rt->identity() << "\n";
      return 0;
    }
    if (op == "container-state") {
      auto state = rt->StateOf(ctx);
      if (!state) return Fail(state.error().message());
      std::cout << *json::Encode(*state) << "\n";
      return 0;
    }
    if (op == "container-inspect") {
      auto in = rt->Inspect(ctx);
      if (!in) return Fail(in.error().message());
      std::cout << *json::Encode(*in) << "\n";
      return 0;
    }
  }
  if (op == "vm-child-env" && args.size() == 2) {
    auto v = vm::NewVuvu(args[1], config_dir + "/state");
    if (!v) return Fail(v.error().message());
    for (const std::string& entry : vm::ChildEnv()) std::cout << entry << "\n";
    return 0;
  }
  if (op == "vm-instance" && args.size() == 3) {
    auto in = vm::InstanceIn(ctx, args[1], args[2]);
    if (!in) return Fail(in.error().message());
    nlohmann::ordered_json out = {{"name", in->name},
                                  {"status", in->status},
                                  {"dir", in->dir},
                                  {"vm_type", in->vm_type},
                                  {"ssh_port_config", in->ssh_port_config},
                                  {"config_error", in->config_err ? in->config_err.message() : ""},
                                  {"orphaned", in->orphaned}};
    std::cout << out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
              << "\n";
    return 0;
  }
  if ((op == "vm-rotate-identity" || op == "vm-set-hostname") && args.size() == 4) {
    auto v = vm::NewVuvu(args[1], config_dir + "/state");
    if (!v) return Fail(v.error().message());
    if (op == "vm-set-hostname") {
      if (base::Error err = v->SetGuestHostname(ctx, args[2], args[3])) return Fail(err.message());
      return 0;
    }
    vm::store::Identity identity;
    if (base::Error err = json::DecodeStrict(args[3], identity)) return Fail(err.message());
    auto rotated = v->RotateIdentity(ctx, args[2], identity);
    if (!rotated) return Fail(rotated.error().message());
    std::string previous = "null";
    if (rotated->first) previous = *json::Encode(*rotated->first);
    std::cout << "{\"previous\":" << previous
              << ",\"removed\":" << (rotated->second ? "true" : "false") << "}\n";
    return 0;
  }
  return Fail("guest-link: unknown operation or arguments: " + op);
}

}  // namespace

int main(int argc, char** argv) { return Main(std::vector<std::string>(argv + 1, argv + argc)); }
