// What the service's desktop file routes ask of the guest desktop: its file
// service, which sends the desktop file requests, and the owner of a
// pending request. AbsentGuestFiles is the service without that file
// service.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"

namespace tolv::files::fileopen {

class GuestFiles {
 public:
  virtual ~GuestFiles() = default;

  // Sends one request (method, a path such as "/open-claim", a JSON body)
  // to the file service of the guest desktop session desktop_id for the
  // target ("desktop"), and gives the reply: one JSON object, as text of at
  // most 64 KiB.
  virtual base::Result<std::string> Send(const base::Context& ctx, const std::string& desktop_id,
                                         std::string_view target, std::string_view method,
                                         std::string_view path, const std::string& body) = 0;
  // The guest desktop session that owns a pending desktop file request, as
  // recorded when the desktop file requests were polled; "" when unknown.
  virtual std::string Owner(const std::string& request_id) = 0;

  // The service without it: an AbsentGuestFiles with the not-built text of
  // the desktop file feature ("本机文件选择").
  static GuestFiles& Absent();
};

// The service without the guest desktop's file service: every request
// fails with the text it is made with (the not-built text of the desktop
// file feature), and no request has an owner.
class AbsentGuestFiles : public GuestFiles {
 public:
  explicit AbsentGuestFiles(std::string failure) : failure_(std::move(failure)) {}
  base::Result<std::string> Send(const base::Context&, const std::string&, std::string_view,
                                 std::string_view, std::string_view, const std::string&) override {
    return base::Fail(failure_);
  }
  std::string Owner(const std::string&) override { return {}; }

 private:
  std::string failure_;
};

}  // namespace tolv::files::fileopen
