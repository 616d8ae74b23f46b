/*
 * Turns a submission's result into one reply: the job as JSON, or a refusal whose status selects
 * the writer.
 */
#include "internal/foundation/jobs/answer.h"

#include "internal/foundation/jobs/runner.h"
#include "internal/foundation/web/http.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::jobs {

void AnswerSubmission(web::ResponseWriter& w, const base::Result<Job>& job) {
  if (job) {
    webjson::JSONReply(w, *job);
    return;
  }
  const Refusal refusal = RefusalFor(job.error());
  // Status 400 passes the error itself on, not the refusal's text.
  if (refusal.status == 400) {
    webjson::RequestError(w, job.error());
    return;
  }
  web::Error(w, refusal.text, refusal.status);
}

}  // namespace tolv::jobs
