/*
 * Turns failures into base::Error values that carry a structured record, and turns errors back
 * into records and exit statuses. Errors built here all pass through the MakeError overload that
 * puts a record into a shared AgentError node, and RecordOf finds that node again. HTTP statuses
 * go through one switch, which ResponseErrorRecord falls back on after its own special case.
 * ExitStatusOf sees only the code string, so a code renamed where it is produced must be renamed
 * there too or its exit status drops to 1.
 */
#include "internal/agents/agentops/errors.h"

namespace tolv::agents::agentops {

base::Error MakeError(AgentErrorRecord record) {
  return base::Error(std::make_shared<AgentError>(std::move(record)));
}

base::Error MakeError(std::string code, std::string message, std::string next_action,
                      bool retryable, int http_status) {
  return MakeError(AgentErrorRecord{std::move(code), std::move(message), std::move(next_action),
                                    retryable, http_status});
}

base::Error InvalidInput(std::string message, std::string next_action) {
  return MakeError("invalid_input", std::move(message), std::move(next_action));
}

AgentErrorRecord RecordOf(const base::Error& err) {
  // A wrapped AgentError still yields its own record, so added context does not change the code.
  // The record is copied out and does not depend on the lifetime of err.
  if (const AgentError* e = base::As<AgentError>(err)) return e->record();
  return AgentErrorRecord{"operation_failed",
                          "Tolv could not complete the operation. Inspect diagnostics.", "doctor",
                          false, 0};
}

AgentErrorRecord HTTPErrorRecord(int status) {
  AgentErrorRecord r;
  // Set before the switch so that every branch, default included, reports the status it was given:
  // 500 gives request_rejected with http_status 500.
  r.http_status = status;
  switch (status) {
    case 401:
      r.code = "authentication_failed";
      r.message =
          "The controller rejected this session. Reopen the workbench from the Tolv app, then "
          "retry.";
      r.next_action = "open_desktop";
      break;
    case 403:
      r.code = "user_action_required";
      r.message = "This operation requires a local system or account action.";
      r.next_action = "open_desktop";
      break;
    case 404:
      r.code = "unsupported_operation";
      r.message = "This controller or guest does not support the operation.";
      r.next_action = "capabilities";
      break;
    case 409:
      r.code = "state_conflict";
      r.message =
          "The environment state does not permit this operation. Read status before retrying.";
      r.next_action = "status";
      break;
    case 410:
      r.code = "job_not_found";
      r.message =
          "The original job is no longer available. Inspect state before submitting again.";
      r.next_action = "status";
      break;
    case 423:
      r.code = "account_locked";
      r.message = "Unlock Tolv before configuring the environment.";
      r.next_action = "account.unlock";
      break;
    // The only branch that sets retryable. Its text equals that of the default branch, so callers
    // must tell the two apart by code.
    case 429:
    case 503:
      r.code = "service_busy";
      r.message = std::string(kRejectedMessage);
      r.next_action = "status";
      r.retryable = true;
      break;
    default:
      r.code = "request_rejected";
      r.message = std::string(kRejectedMessage);
      r.next_action = "doctor";
      break;
  }
  return r;
}

base::Error HTTPError(int status) { return MakeError(HTTPErrorRecord(status)); }

AgentErrorRecord ResponseErrorRecord(int status, std::string_view recovery) {
  // Both status and hint must match: 409 with the same hint takes the plain mapping and stays
  // state_conflict.
  if (status == 423 && recovery == "account-missing") {
    return AgentErrorRecord{"account_missing",
                            "Create the Tolv account before configuring the environment.",
                            "account.create", false, 423};
  }
  return HTTPErrorRecord(status);
}

int ExitStatusOf(std::string_view code) {
  if (code == "invalid_input" || code == "unknown_operation") return 2;
  if (code == "account_locked" || code == "account_missing" || code == "user_action_required") {
    return 3;
  }
  if (code == "wait_timeout") return 4;
  return 1;
}

}  // namespace tolv::agents::agentops
