#include "internal/tools/hosttools/jobs.h"

#include <algorithm>

#include "internal/foundation/base/text.h"
#include "internal/tools/hosttools/tool_args.h"

namespace tolv::tools::hosttools {

void JobBuffer::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  summary_.Write(bytes);
  total_ += static_cast<int64_t>(bytes.size());
  if (bytes.size() >= kRingMax) {
    ring_.assign(bytes.substr(bytes.size() - kRingMax));
    return;
  }
  ring_.append(bytes);
  if (ring_.size() > kRingMax) ring_.erase(0, ring_.size() - kRingMax);
}

std::string JobBuffer::String() const {
  std::lock_guard lock(mu_);
  return summary_.String();
}

bool JobBuffer::Truncated() const {
  std::lock_guard lock(mu_);
  return summary_.Truncated();
}

int64_t JobBuffer::Total() const {
  std::lock_guard lock(mu_);
  return total_;
}

JobBuffer::Slice JobBuffer::ReadFrom(int64_t offset, int64_t most) const {
  std::lock_guard lock(mu_);
  Slice s;
  int64_t first = total_ - static_cast<int64_t>(ring_.size());
  if (offset < first) {
    s.skipped = first - offset;
    offset = first;
  }
  if (offset >= total_) {
    s.next = total_;
    s.truncated = s.skipped > 0;
    return s;
  }
  int64_t available = total_ - offset;
  bool more = false;
  int64_t take = available;
  if (most > 0 && most < available) {
    take = most;
    more = true;
  }
  s.text = ring_.substr(static_cast<size_t>(offset - first), static_cast<size_t>(take));
  s.next = offset + take;
  s.truncated = s.skipped > 0 || more;
  return s;
}

bool Jobs::Job::Done() {
  std::lock_guard lock(mu);
  return done;
}

bool Jobs::Job::WaitUntil(std::chrono::steady_clock::time_point deadline, const base::Context* ctx) {
  std::function<bool()> stop_wake;
  if (ctx != nullptr) {
    auto self = shared_from_this();
    stop_wake = base::AfterFunc(*ctx, [self] {
      std::lock_guard lock(self->mu);
      self->cv.notify_all();
    });
  }
  bool finished;
  {
    std::unique_lock lock(mu);
    auto pred = [&] { return done || (ctx != nullptr && ctx->done()); };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      cv.wait(lock, pred);
    } else {
      cv.wait_until(lock, deadline, pred);
    }
    finished = done;
  }
  if (stop_wake) stop_wake();
  return finished;
}

Jobs::Jobs() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

Jobs::~Jobs() { Close(); }

base::Result<CommandOutput> Jobs::Start(const std::string& command, const std::string& shell, const std::string& dir,
                                        const std::string& stdin_text,
                                        const std::map<std::string, std::string>& env,
                                        std::chrono::nanoseconds limit) {
  std::lock_guard lock(mu_);
  if (ctx_.done()) return base::Fail("background commands have stopped");
  int running = 0;
  for (const auto& [id, job] : jobs_) running += job->Done() ? 0 : 1;
  if (running >= kMaxRunning)
    return base::Fail(std::to_string(running) + " background commands are already running; wait for one or stop it");
  next_++;
  std::string id = "job-" + std::to_string(next_);
  auto [job_ctx, job_cancel] = base::WithCancel(ctx_);
  auto job = std::make_shared<Job>();
  job->output = std::make_shared<JobBuffer>();
  job->cancel = job_cancel;
  jobs_[id] = job;
  order_.push_back(id);
  while (order_.size() > kMaxKept) {
    auto oldest = std::find_if(order_.begin(), order_.end(), [&](const std::string& k) { return jobs_[k]->Done(); });
    if (oldest == order_.end()) break;
    auto finished = jobs_[*oldest];
    if (finished->thread.joinable()) finished->thread.join();
    jobs_.erase(*oldest);
    order_.erase(oldest);
  }
  job->thread = std::thread([job, job_ctx, command, shell, dir, stdin_text, env, limit] {
    auto r = Execute(job_ctx, command, shell, dir, env, stdin_text, limit, job->output);
    job->cancel();
    std::lock_guard l(job->mu);
    job->result = std::move(r.output);
    job->err = std::move(r.err);
    job->done = true;
    job->cv.notify_all();
  });
  CommandOutput out;
  out.job = id;
  out.running = true;
  return out;
}

base::Result<CommandOutput> Jobs::Read(const base::Context& ctx, const ReadInput& in) {
  if (in.offset < 0) return base::Fail("offset must be non-negative");
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(in.job);
    if (it == jobs_.end())
      return base::Fail("no background command " + base::Quote(in.job) + "; finished ones are kept only for a while");
    job = it->second;
  }
  if (in.stop) {
    job->cancel();
    job->WaitUntil(std::chrono::steady_clock::time_point::max(), nullptr);
  } else if (in.wait_seconds > 0) {
    auto wait = std::chrono::seconds(std::min<int64_t>(in.wait_seconds, 50));
    job->WaitUntil(std::chrono::steady_clock::now() + wait, &ctx);
  }
  CommandOutput out;
  bool done;
  {
    std::lock_guard lock(job->mu);
    done = job->done;
    if (done) {
      out = job->result;
      if (job->err) {
        out.job = in.job;
        out.running = false;
        return base::Fail(job->err);
      }
    }
  }
  out.job = in.job;
  out.running = !done;
  if (!done) out.exit_code = 0;
  if (in.offset == 0) {
    out.output = job->output->String();
    out.truncated = job->output->Truncated();
    out.next_offset = job->output->Total();
  } else {
    auto slice = job->output->ReadFrom(in.offset, 65536);
    out.output = std::move(slice.text);
    out.next_offset = slice.next;
    out.skipped_bytes = slice.skipped;
    out.truncated = slice.truncated;
  }
  return out;
}

void Jobs::RegisterTool(mcp::Server& server) {
  mcp::TypedTool tool{
      "command_job",
      "",
      "Read the output so far and the state of a background command started with run_command, optionally "
      "waiting briefly for it to finish, reading incrementally from offset, or stopping it.",
      {
          {"job", "string", "the job id returned by run_command", true},
          {"stop", "boolean", "end the command if it is still running"},
          {"wait_seconds", "integer",
           "wait up to this many seconds for the command to finish before answering; at most 50"},
          {"offset", "integer",
           "byte offset to read new output incrementally from next_offset; omit or pass 0 for a full summary "
           "snapshot"},
      },
      CommandOutputFields(),
  };
  (void)server.AddTypedTool(tool, [self = shared_from_this()](const base::Context& ctx, const mcp::Value& a) -> base::Result<mcp::Value> {
    ReadInput in{args::String(a, "job"), args::Bool(a, "stop"), args::Int(a, "wait_seconds"), args::Int(a, "offset")};
    auto out = self->Read(ctx, in);
    if (!out) return base::Fail(out.error());
    return out->ToJSON();
  });
}

void Jobs::Close() {
  cancel_();
  std::vector<std::shared_ptr<Job>> kept;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, job] : jobs_) kept.push_back(job);
  }
  for (const auto& job : kept) {
    job->WaitUntil(std::chrono::steady_clock::time_point::max(), nullptr);
    std::lock_guard lock(mu_);
    if (job->thread.joinable()) job->thread.join();
  }
}

}  // namespace tolv::tools::hosttools
