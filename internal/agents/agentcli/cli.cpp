#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "internal/agents/agentops/rules.h"
#include "internal/agents/agentcli/agentcli.h"
#include "internal/agents/agentcli/doctor.h"
#include "internal/agents/agentcli/socket.h"
#include "internal/agents/agentcli/transport.h"
#include "internal/foundation/base/cleanup.h"
#include "internal/foundation/base/text.h"
#include "internal/service/diagnostics/bundle.h"
#include "internal/guest/guestos/guestos.h"
#include "internal/foundation/jobs/job.h"
#include "internal/network/netconfig/netconfig.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/web/pipe_signal_guard.h"
#include "internal/foundation/web/client.h"

namespace tolv::agents::agentcli {

namespace {

using agentops::InvalidInput;
using agentops::MakeError;

constexpr std::string_view kUsage =
    "Usage: tolv agent "
    "capabilities|doctor|init|service.start|host.inspect|call NAME|request METHOD "
    "/api/PATH|socket /api/PATH|routes|job ID|diagnostics [--config PATH] [--input -|FILE] "
    "[--wait 5m] [--output PATH]";
constexpr int64_t kMaxInputBytes = 12582912;
constexpr auto kMaxWait = std::chrono::hours(24);
constexpr auto kPollStep = std::chrono::milliseconds(500);

// ---- Output -------------------------------------------------------------------

// Writes everything; a closed reader is a failed write, never a SIGPIPE.
bool WriteAll(int fd, std::string_view s) {
  web::PipeSignalGuard guard;
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) guard.Consume();
      return false;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int Finish(int out_fd, agentops::Reply reply, const base::Error& err) {
  agentops::SetOutcome(reply, err);
  const int status = agentops::ExitStatus(reply);
  if (!WriteAll(out_fd, agentops::ReplyLine(reply))) return 1;
  return status;
}

std::optional<json::Value> ParseData(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto v = json::Parse(text);
  if (!v) return std::nullopt;
  return *v;
}

// ---- Options ------------------------------------------------------------------

struct Options {
  std::string config;
  std::optional<std::string> input;
  std::string output;
  std::chrono::nanoseconds wait{0};
  std::string scope;
  bool scope_set = false;
  std::string connection;
  std::string content_type = "application/json";
};

// A duration in the syntax Go writes, with an optional sign.
base::Result<std::chrono::nanoseconds> ParseWait(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  auto d = base::ParseDuration(text);
  if (!d) return d;
  return negative ? -*d : *d;
}

// Parses the options; false on any error (an undefined option, a value
// that does not parse, anything left over).
bool ParseOptions(const std::vector<std::string>& args, size_t from, Options& o) {
  size_t i = from;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // the first non-option ends parsing
    if (a == "--") {
      ++i;
      break;
    }
    a.remove_prefix(a.starts_with("--") ? 2 : 1);
    if (a.empty() || a[0] == '-' || a[0] == '=') return false;
    std::string name(a.substr(0, a.find('=')));
    std::optional<std::string> value;
    if (size_t eq = a.find('='); eq != std::string_view::npos) value = std::string(a.substr(eq + 1));
    if (name == "json") {
      if (value && *value != "true" && *value != "false" && *value != "1" && *value != "0" &&
          *value != "t" && *value != "f" && *value != "TRUE" && *value != "FALSE" &&
          *value != "True" && *value != "False" && *value != "T" && *value != "F") {
        return false;
      }
      continue;
    }
    if (name != "config" && name != "input" && name != "output" && name != "wait" &&
        name != "scope" && name != "connection" && name != "content-type") {
      return false;
    }
    if (!value) {
      if (i + 1 >= args.size()) return false;
      value = args[++i];
    }
    if (name == "config") o.config = *value;
    if (name == "input") o.input = *value;
    if (name == "output") o.output = *value;
    if (name == "scope") {
      o.scope = *value;
      o.scope_set = true;
    }
    if (name == "connection") o.connection = *value;
    if (name == "content-type") o.content_type = *value;
    if (name == "wait") {
      auto d = ParseWait(*value);
      if (!d) return false;
      o.wait = *d;
    }
  }
  return i == args.size();
}

// ---- Interrupt ------------------------------------------------------------------

std::atomic<int> g_interrupt_fd{-1};

void OnInterrupt(int) {
  int fd = g_interrupt_fd.load();
  if (fd >= 0) {
    char b = 1;
    (void)!::write(fd, &b, 1);
  }
}

// Cancels the command's context on SIGINT while it lives; the previous
// handler comes back at its end.
class InterruptScope {
 public:
  explicit InterruptScope(base::CancelFunc cancel) {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
    g_interrupt_fd.store(pipe_[1]);
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    installed_ = ::sigaction(SIGINT, &sa, &old_) == 0;
    watcher_ = std::thread([fd = pipe_[0], cancel = std::move(cancel)] {
      char b = 0;
      while (true) {
        ssize_t n = ::read(fd, &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n == 1 && b == 1) cancel();
        if (n <= 0 || b == 0) return;
      }
    });
  }
  ~InterruptScope() {
    if (pipe_[1] < 0) return;
    if (installed_) ::sigaction(SIGINT, &old_, nullptr);
    g_interrupt_fd.store(-1);
    char stop = 0;
    (void)!::write(pipe_[1], &stop, 1);
    if (watcher_.joinable()) watcher_.join();
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }

 private:
  int pipe_[2] = {-1, -1};
  bool installed_ = false;
  struct sigaction old_ {};
  std::thread watcher_;
};

// ---- Input ----------------------------------------------------------------------

class FdReader : public base::Reader {
 public:
  explicit FdReader(int fd, bool own) : fd_(fd), own_(own) {}
  ~FdReader() override {
    if (own_) ::close(fd_);
  }
  base::Result<size_t> Read(char* buf, size_t n) override {
    while (true) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return base::Fail(base::Errno(errno));
    }
  }

 private:
  int fd_;
  bool own_;
};

base::Result<std::shared_ptr<FdReader>> OpenInput(const std::string& spec, int in_fd) {
  if (spec == "-") return std::make_shared<FdReader>(in_fd, false);
  int fd = ::open(spec.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathErr("open", spec, errno));
  return std::make_shared<FdReader>(fd, true);
}

// The call's input: at most 12 MiB (plus the byte-order mark and one byte
// to tell more), the mark dropped, exactly one JSON object.
base::Result<std::string> ReadCallInput(const Options& o, int in_fd) {
  std::string data = "{}";
  if (o.input) {
    auto r = OpenInput(*o.input, in_fd);
    if (!r) return base::Fail(r.error());
    data.clear();
    std::array<char, 65536> buf{};
    const size_t cap = static_cast<size_t>(kMaxInputBytes) + 4;
    while (data.size() < cap) {
      auto n = (*r)->Read(buf.data(), std::min(buf.size(), cap - data.size()));
      if (!n) return base::Fail(n.error());
      if (*n == 0) break;
      data.append(buf.data(), *n);
    }
  }
  if (data.starts_with("\xEF\xBB\xBF")) data.erase(0, 3);
  auto v = json::Parse(data);
  if (static_cast<int64_t>(data.size()) > kMaxInputBytes || !v || !v->is_object()) {
    return base::Fail(InvalidInput("Input must be one JSON object of at most 12 MiB."));
  }
  return data;
}

// ---- Commands --------------------------------------------------------------------

bool DirectCommand(std::string_view word) {
  for (std::string_view w :
       {"init", "doctor", "routes", "diagnostics", "capabilities", "host.inspect", "service.start"}) {
    if (word == w && !agentops::AgentOperationNames().contains(word)) return true;
  }
  return false;
}

json::Value Capabilities() {
  json::Value d = json::Value::object();
  d["platform"] = "linux";
  d["arch"] = std::string(guest::guestos::BuildArch());
  d["commands"] = json::Value::array({"capabilities", "doctor", "init", "service.start",
                                      "host.inspect", "call NAME", "request METHOD /api/PATH",
                                      "socket /api/PATH", "routes", "job ID", "diagnostics"});
  json::Value ops = json::Value::array();
  for (const agentops::AgentOperation& op : agentops::AgentOperations()) {
    ops.push_back(agentops::OperationJSON(op));
  }
  d["operations"] = std::move(ops);
  d["call"] =
      "call NAME accepts only names listed in operations; the other commands run directly as "
      "tolv agent COMMAND";
  d["routes"] = "agent routes reads the actual registered routes from the chosen live listener";
  json::Value exits = json::Value::object();
  exits["completed_or_accepted"] = 0;
  exits["operation_failed"] = 1;
  exits["invalid_input"] = 2;
  exits["user_action_required"] = 3;
  exits["wait_timeout"] = 4;
  d["exit_codes"] = std::move(exits);
  d["guide"] = "https://tolv.dev/docs/agents";
  d["scope"] =
      "local: owning workload; desktop: client configuration; selected: explicit desktop "
      "connection generation; client: lightweight client listener";
  json::Value req = json::Value::object();
  req["methods"] = json::Value::array({"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"});
  req["path"] = "relative /api/ endpoint from the UI";
  req["binary"] = "--input FILE --content-type application/octet-stream; --output ABSOLUTE_NEW_FILE";
  req["native"] =
      "call native.submit --scope desktop; request GET /api/agent/native/ID --scope desktop; use "
      "the same native action and connection_id as the open window";
  d["request"] = std::move(req);
  d["job_retention"] =
      "the latest job and the job it replaced (initiator records agent/desktop/setup; "
      "canceled_by and superseded_by name the cancellation source and replacement job when a "
      "running job is canceled or replaced by a stop); query promptly and never resubmit an "
      "unknown mutation automatically";
  return d;
}

struct JobView {
  bool is_job = false;
  jobs::Job job;
};

JobView ReadJob(const json::Value& body) {
  JobView v;
  if (!body.is_object() || !body.contains("running")) return v;
  auto text = json::Write(body);
  if (!text || json::DecodeLenient(*text, v.job)) return v;
  v.is_job = !v.job.id.empty();
  return v;
}

// Follows a running job until it ends or the wait runs out.
base::Error WaitJob(const base::Context& ctx, const std::string& config_path, const Options& o,
                    const std::string& id, std::optional<json::Value>& last) {
  auto [wait_ctx, cancel] = base::WithTimeout(ctx, o.wait);
  base::ScopeExit end([&] { cancel(); });
  auto timeout = [&] {
    return MakeError("wait_timeout",
                     "Waiting ended; the job may still be running. Query the same job id.",
                     "job " + id, true);
  };
  while (true) {
    if (!base::SleepFor(wait_ctx, kPollStep)) return timeout();
    RequestSpec spec;
    spec.scope = o.scope;
    spec.connection = o.connection;
    spec.method = "GET";
    spec.path = "/api/agent/jobs/" + id;
    Response resp;
    base::Error err = Request(wait_ctx, config_path, spec, resp);
    if (wait_ctx.done()) return timeout();
    if (err) return err;
    auto body = ParseData(resp.body.text);
    JobView jv = body ? ReadJob(*body) : JobView{};
    if (!jv.is_job || jv.job.id != id) {
      last = body;
      return MakeError("job_not_found",
                       "Original job state is unavailable. Inspect status before retrying.",
                       "status");
    }
    last = body;
    if (!jv.job.running) return {};
  }
}

// The result rules of call and job.
base::Error JobResult(const base::Context& ctx, const std::string& config_path, const Options& o,
                      std::optional<json::Value> body, agentops::Reply& reply) {
  reply.data = body;
  if (!body) return {};
  JobView jv = ReadJob(*body);
  if (jv.is_job) {
    if (o.wait.count() > 0 && jv.job.running) {
      std::optional<json::Value> last = body;
      base::Error err = WaitJob(ctx, config_path, o, jv.job.id, last);
      reply.data = last;
      if (err) return err;
      body = last;
      jv = ReadJob(*body);
    }
    if (jv.job.running) {
      reply.status = "accepted";
      return {};
    }
    if (jv.job.canceled) {
      std::string msg = jv.job.canceled_by.empty()
                            ? "The original job was canceled. Inspect status before retrying."
                            : "The original job was canceled by " + jv.job.canceled_by +
                                  ". Inspect status before retrying.";
      return MakeError("job_canceled", msg, "status");
    }
    if (!jv.job.error.empty()) return MakeError("job_failed", jv.job.error, "doctor");
    return {};
  }
  if (body->is_object()) {
    std::string status;
    if (auto it = body->find("status"); it != body->end() && it->is_string()) status = *it;
    if (status == "pending" || status == "running") {
      reply.status = "accepted";
    } else if (status == "failed") {
      std::string error;
      if (auto it = body->find("error"); it != body->end() && it->is_string()) error = *it;
      return MakeError("native_failed", error, "status");
    }
  }
  return {};
}

base::Error RunInit(const std::string& config_path, agentops::Reply& reply) {
  struct stat st {};
  json::Value data = json::Value::object();
  if (::lstat(config_path.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::PathErr("stat", config_path, errno);
    const std::string dir = std::filesystem::path(config_path).parent_path().string();
    if (base::Error err = platform::EnsurePrivateDir(dir)) return err;
    auto text = json::Encode(network::netconfig::DefaultConfig());
    if (!text) return text.error();
    base::Error err = platform::CreatePrivateFile(config_path, *text + "\n");
    data["created"] = !err;
    reply.data = data;
    return err;
  }
  if (auto cfg = network::netconfig::Load(config_path); !cfg) {
    return MakeError("config_invalid",
                     "Existing configuration is invalid. Preserve it and export diagnostics.",
                     "diagnostics");
  }
  data["created"] = false;
  reply.data = data;
  return {};
}

base::Error RunDiagnostics(const base::Context& ctx, const std::string& config_path,
                           const Options& o, agentops::Reply& reply) {
  if (o.output.empty() || o.output[0] != '/') {
    return InvalidInput("diagnostics requires --output with an absolute local ZIP path.");
  }
  struct stat st {};
  if (::lstat(o.output.c_str(), &st) == 0) {
    return InvalidInput("Choose a new output path; existing files are preserved.");
  }
  if (o.scope.empty() || o.scope == "local") {
    service::diagnostics::ExportDiagnosticsOptions opts;
    opts.config_path = config_path;
    opts.connection_id = "local";
    opts.target = o.output;
    opts.link = true;
    // Only an acceptable service of this configuration is asked, through
    // the agent's own session (and trusted view); none answering leaves a
    // bundle of the host's own logs.
    opts.connect = [&ctx](const std::string& path,
                          bool) -> base::Result<service::diagnostics::DiagnosticsService> {
      auto c = Connect(ctx, path);
      if (!c) return base::Fail(c.error());
      std::shared_ptr<hosts::controller::ControllerClient> client = std::move(*c);
      service::diagnostics::DiagnosticsService service;
      service.close = [client] { client->CloseIdle(); };
      service.fetch = [client, &ctx](const std::string&,
                                     bool) -> base::Result<web::ClientResponse> {
        auto req = web::NewRequest(ctx, "GET", client->origin + "/api/diagnostics/export");
        if (!req) return base::Fail(req.error());
        req->header.Set("Origin", client->origin);
        req->header.Set("X-Tolv-Connection", "local");
        req->header.Set("X-Tolv-Initiator", "agent");
        return client->WithTimeout(std::chrono::nanoseconds(0)).Do(std::move(*req));
      };
      return service;
    };
    if (base::Error err = service::diagnostics::ExportDiagnostics(opts)) return err;
    json::Value d = json::Value::object();
    d["path"] = o.output;
    reply.data = d;
    return {};
  }
  RequestSpec spec;
  spec.scope = o.scope;
  spec.connection = o.connection;
  spec.method = "GET";
  spec.path = "/api/diagnostics/export";
  spec.output = o.output;
  Response resp;
  base::Error err = Request(ctx, config_path, spec, resp);
  auto text = json::Encode(resp);
  reply.data = text ? ParseData(*text) : std::nullopt;
  return err;
}

base::Error RunDoctor(const base::Context& ctx, const std::string& config_path, const Options& o,
                      bool client, agentops::Reply& reply) {
  // Without an explicit scope the doctor examines this machine, also for the
  // lightweight client.
  if (!o.scope_set || o.scope == "local") {
    reply.data = Doctor(ctx, config_path, client);
    return {};
  }
  RequestSpec spec;
  spec.scope = o.scope;
  spec.connection = o.connection;
  spec.method = "GET";
  spec.path = o.scope == "selected" ? "/api/status" : "/api/client/context";
  Response resp;
  base::Error err = Request(ctx, config_path, spec, resp);
  json::Value report = json::Value::object();
  report["scope"] = o.scope;
  auto snapshot = ParseData(resp.body.text);
  report["snapshot"] = snapshot ? *snapshot : json::Value();
  report["note"] = "Read-only snapshot of the explicit target. No repairs were applied.";
  json::Value host = json::Value::object();
  if (o.scope == "client") {
    host = HostVirtualizationCheck(ctx, "", true);
    host.erase("platform");
  } else {
    host["code"] = "host_virtualization_not_checked";
    host["status"] = "unknown";
    host["next_action"] = "host.inspect";
    host["message"] = "doctor --scope " + o.scope +
                      " 只读取所选目标的快照，本机虚拟化探测不能代表该目标所在主机。目标在本机时运行 "
                      "tolv agent host.inspect；远程主机请在该主机上运行 tolv agent doctor。";
  }
  report["host_virtualization"] = std::move(host);
  reply.data = std::move(report);
  return err;
}

}  // namespace

bool PendingInput(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (S_ISREG(st.st_mode)) return st.st_size > 0;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 && n >= 1;
  }
  return false;
}

int RunAgent(const std::vector<std::string>& args, int in_fd, int out_fd, bool client) {
  agentops::Reply reply;
  // 1. The command word.
  const std::string command = args.empty() ? "capabilities" : args[0];
  size_t next = 1;
  std::string operand, operand2;
  // 2. Operands.
  if (command == "call" || command == "job" || command == "request" || command == "socket") {
    if (args.size() < 2) {
      return Finish(out_fd, reply,
                    InvalidInput("call needs NAME; job needs ID; request needs METHOD /api/PATH; "
                                 "socket needs /api/PATH."));
    }
    operand = args[1];
    next = 2;
    if (command == "request") {
      if (args.size() < 3) return Finish(out_fd, reply, InvalidInput("request needs METHOD /api/PATH"));
      operand2 = args[2];
      next = 3;
    }
  }
  // 3. Options.
  Options o;
  if (!ParseOptions(args, args.empty() ? 0 : next, o)) {
    return Finish(out_fd, reply, InvalidInput(std::string(kUsage)));
  }
  // 4. to 9.
  if (o.wait.count() < 0 || o.wait > kMaxWait) {
    return Finish(out_fd, reply, InvalidInput("--wait must be between 0 and 24h."));
  }
  const std::string default_scope = client ? "client" : "local";
  if (!o.scope_set) o.scope = default_scope;
  if (o.scope != "local" && o.scope != "client" && o.scope != "desktop" && o.scope != "selected") {
    return Finish(out_fd, reply, InvalidInput("scope must be local, client, desktop or selected"));
  }
  const bool scoped_command = command == "call" || command == "request" || command == "socket" ||
                              command == "job" || command == "routes" || command == "doctor" ||
                              command == "diagnostics";
  if (!scoped_command && (o.scope != default_scope || !o.connection.empty())) {
    return Finish(out_fd, reply,
                  InvalidInput("scope and connection apply to call, request, socket, job, routes, "
                               "doctor and diagnostics"));
  }
  if (o.input && command != "call" && command != "request") {
    return Finish(out_fd, reply, InvalidInput("--input is valid only for call and request."));
  }
  if (!o.output.empty() && command != "diagnostics" && command != "request") {
    return Finish(out_fd, reply, InvalidInput("--output is valid only for diagnostics and request."));
  }
  if (o.wait.count() != 0 && command != "call" && command != "job") {
    return Finish(out_fd, reply, InvalidInput("--wait is valid only for call and job."));
  }

  // The configuration path.
  std::string config_path = o.config;
  if (config_path.empty()) {
    if (const char* env = std::getenv("TOLV_CONFIG"); env != nullptr) config_path = env;
  }
  if (config_path.empty()) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
      return Finish(out_fd, reply, base::Error::New("no home directory"));
    }
    config_path = std::string(home) + (client ? "/.tolv/client/config.json" : "/.tolv/config.json");
  }
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(config_path, ec);
  if (ec) return Finish(out_fd, reply, base::Error::New("configuration path: " + ec.message()));
  reply.config_path = abs.lexically_normal().string();
  config_path = reply.config_path;

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  InterruptScope interrupt(cancel);
  base::ScopeExit end([&] { cancel(); });

  if (command == "capabilities" || command == "help" || command == "--help") {
    reply.data = Capabilities();
    return Finish(out_fd, reply, {});
  }
  if (command == "doctor") return Finish(out_fd, reply, RunDoctor(ctx, config_path, o, client, reply));
  if (command == "init") return Finish(out_fd, reply, RunInit(config_path, reply));
  if (command == "host.inspect") {
    reply.data = InspectHost(ctx);
    return Finish(out_fd, reply, {});
  }
  if (command == "service.start") {
    if (client) {
      return Finish(out_fd, reply,
                    MakeError("user_action_required",
                              "Open the installed Tolv client to start its connection service",
                              "open_desktop"));
    }
    auto [start_ctx, stop] = base::WithTimeout(ctx, std::chrono::seconds(15));
    base::Error err = StartService(start_ctx, config_path);
    stop();
    if (!err) {
      json::Value d = json::Value::object();
      d["service_ready"] = true;
      reply.data = d;
    }
    return Finish(out_fd, reply, err);
  }
  if (command == "call") {
    if (DirectCommand(operand)) {
      return Finish(out_fd, reply,
                    MakeError("unknown_operation",
                              operand + " is a top-level command, not a call operation. Run tolv "
                                        "agent " + operand + " without call.",
                              operand));
    }
    if (!o.input && PendingInput(in_fd)) {
      return Finish(out_fd, reply,
                    InvalidInput("Standard input has data, but call reads input only with --input "
                                 "- or --input FILE. Repeat the call with --input -."));
    }
    auto input = ReadCallInput(o, in_fd);
    if (!input) return Finish(out_fd, reply, input.error());
    auto ops = agentops::AgentOperations();
    if (const agentops::AgentOperation* op = agentops::FindOperation(ops, operand);
        op != nullptr && !op->mutates) {
      auto v = json::Parse(*input);
      if (v && v->is_object() && !v->empty()) {
        return Finish(out_fd, reply, InvalidInput("Read operations accept no input fields."));
      }
    }
    auto body = CallTarget(ctx, config_path, o.scope, o.connection, operand, *input);
    if (!body) return Finish(out_fd, reply, body.error());
    return Finish(out_fd, reply, JobResult(ctx, config_path, o, ParseData(*body), reply));
  }
  if (command == "job" || command == "routes") {
    RequestSpec spec;
    spec.scope = o.scope;
    spec.connection = o.connection;
    spec.method = "GET";
    spec.path = command == "job" ? "/api/agent/jobs/" + operand : "/api/agent/routes";
    Response resp;
    if (base::Error err = Request(ctx, config_path, spec, resp)) return Finish(out_fd, reply, err);
    if (command == "routes") {
      reply.data = ParseData(resp.body.text);
      return Finish(out_fd, reply, {});
    }
    return Finish(out_fd, reply, JobResult(ctx, config_path, o, ParseData(resp.body.text), reply));
  }
  if (command == "request") {
    RequestSpec spec;
    spec.scope = o.scope;
    spec.connection = o.connection;
    spec.method = operand;
    spec.path = operand2;
    spec.content_type = o.content_type;
    spec.output = o.output;
    if (!o.output.empty()) {
      if (o.output[0] != '/') {
        return Finish(out_fd, reply, InvalidInput("output requires an absolute new file path"));
      }
      struct stat st {};
      if (::lstat(o.output.c_str(), &st) == 0) {
        return Finish(out_fd, reply, InvalidInput("existing output files are preserved"));
      }
    }
    if (o.input) {
      auto r = OpenInput(*o.input, in_fd);
      if (!r) return Finish(out_fd, reply, r.error());
      spec.body.reader = *r;
      struct stat st {};
      int fd = *o.input == "-" ? in_fd : -1;
      if (fd < 0 && ::stat(o.input->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        spec.body.length = st.st_size;
      }
    } else if (spec.method != "GET" && spec.method != "HEAD") {
      spec.body = TextBody("{}");
    }
    Response resp;
    base::Error err = Request(ctx, config_path, spec, resp);
    auto text = json::Encode(resp);
    reply.data = text ? ParseData(*text) : std::nullopt;
    if (!err) {
      bool accepted = resp.http_status == 202;
      if (auto body = ParseData(resp.body.text); body && body->is_object()) {
        auto id = body->find("id");
        auto running = body->find("running");
        if (id != body->end() && id->is_string() && !id->get<std::string>().empty() &&
            running != body->end() && running->is_boolean() && running->get<bool>()) {
          accepted = true;
        }
      }
      if (accepted) reply.status = "accepted";
    }
    return Finish(out_fd, reply, err);
  }
  if (command == "diagnostics") return Finish(out_fd, reply, RunDiagnostics(ctx, config_path, o, reply));
  if (command == "socket") {
    return Finish(out_fd, reply,
                  Socket(ctx, config_path, o.scope, o.connection, operand, in_fd, out_fd));
  }
  return Finish(out_fd, reply,
                InvalidInput("Unknown agent command. Run tolv agent capabilities."));
}

}  // namespace tolv::agents::agentcli
