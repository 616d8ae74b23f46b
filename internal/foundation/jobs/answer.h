// The reply of a route that submits a job: the job's record, or the
// runner's refusal in its status and words.
#pragma once

#include "internal/foundation/base/error.h"
#include "internal/foundation/jobs/job.h"

namespace tolv::web {
class ResponseWriter;
}

namespace tolv::jobs {

// Answers a job submission: the record, or the runner's refusal.
void AnswerSubmission(web::ResponseWriter& w, const base::Result<Job>& job);

}  // namespace tolv::jobs
