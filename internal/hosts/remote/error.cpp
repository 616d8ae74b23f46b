#include "internal/hosts/remote/error.h"

#include <memory>

namespace tolv::hosts::remote {

base::Error Failure(std::string code, std::string message) {
  return base::Error(std::make_shared<Error>(std::move(code), std::move(message)));
}

base::Error HostKeyFailure(std::string code, std::string message, HostKey key) {
  return base::Error(std::make_shared<Error>(std::move(code), std::move(message), std::move(key)));
}

const Error* FindError(const base::Error& err) { return base::As<Error>(err); }

std::optional<ErrorRecord> ToRecord(const base::Error& err) {
  const Error* e = FindError(err);
  if (e == nullptr) return std::nullopt;
  return ErrorRecord{e->code(), e->message(), e->host_key()};
}

}  // namespace tolv::hosts::remote
