#include "internal/agents/agentroutes/agentroutes.h"

#include "internal/foundation/webjson/webjson.h"

namespace tolv::agents::agentroutes {

LockedJob ReduceJob(const jobs::Job& job) {
  LockedJob j;
  j.id = job.id;
  j.kind = job.kind;
  j.initiator = job.initiator;
  j.running = job.running;
  j.canceled = job.canceled;
  j.canceled_by = job.canceled_by;
  j.superseded_by = job.superseded_by;
  if (job.running) {
    j.message = "进行中";
  } else if (job.canceled) {
    j.message = "已取消";
  } else if (!job.error.empty()) {
    j.message = "操作失败";
    j.error = "解锁 Tolv 后可查看失败原因";
  } else if (!job.id.empty()) {
    j.message = "已完成";
  }
  if (job.setup_progress) {
    const std::string& phase = job.setup_progress->phase;
    if (phase == "image" || phase == "tools" || phase == "packages" || phase == "services") {
      j.setup_progress = LockedSetupProgress{phase, job.setup_progress->received,
                                             job.setup_progress->total};
    }
  }
  return j;
}

void HandleJob(const AgentEnv& env, web::ResponseWriter& w, web::Request& r) {
  std::optional<jobs::Job> job = env.find_job ? env.find_job(r.PathValue("id")) : std::nullopt;
  if (!job) {
    web::Error(w, kJobGone, 410);
    return;
  }
  webjson::JSONReply(w, *job);
}

bool LockedAgentRead(const AgentEnv& env, web::ResponseWriter& w, web::Request& r) {
  if (r.method != "GET" || r.header.Get("X-Tolv-Initiator") != "agent") return false;
  if (r.path == "/api/status") {
    LockedStatus st;
    st.vm_running = env.vm_running && env.vm_running();
    st.job = ReduceJob(env.job_snapshot ? env.job_snapshot() : jobs::Job{});
    if (env.flags) {
      AgentEnv::Flags f = env.flags();
      st.ready = f.ready;
      st.network_open = f.network_open;
      st.network_paused = f.network_paused;
    }
    webjson::JSONReply(w, st);
    return true;
  }
  constexpr std::string_view kJobs = "/api/agent/jobs/";
  if (r.path.starts_with(kJobs)) {
    std::string id = r.path.substr(kJobs.size());
    if (id.empty() || id.find('/') != std::string::npos) return false;
    std::optional<jobs::Job> job = env.find_job ? env.find_job(id) : std::nullopt;
    if (!job) {
      web::Error(w, kJobGone, 410);
    } else {
      webjson::JSONReply(w, ReduceJob(*job));
    }
    return true;
  }
  return false;
}

}  // namespace tolv::agents::agentroutes
