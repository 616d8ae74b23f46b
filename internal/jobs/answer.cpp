/*
 * Answers a job submission with the job as JSON or, through RefusalFor, with an error: status 400
 * becomes a request error, other statuses plain refusal text.
 */
#include "internal/jobs/answer.h"

#include "internal/jobs/runner.h"
#include "internal/web/http.h"
#include "internal/webjson/webjson.h"

namespace tolv::jobs {

void AnswerSubmission(web::ResponseWriter& w, const base::Result<Job>& job) {
  if (job) {
    webjson::JSONReply(w, *job);
    return;
  }
  const Refusal refusal = RefusalFor(job.error());
  if (refusal.status == 400) {
    webjson::RequestError(w, job.error());
    return;
  }
  web::Error(w, refusal.text, refusal.status);
}

}  // namespace tolv::jobs
