// A service of its own for an area's tests: the area installs itself
// against it as against the real one, and the test sends requests through
// its route table.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/serviceapi/service.h"
#include "internal/foundation/web/http.h"
#include "internal/foundation/web/mux.h"

namespace tolv::serviceapi::testing {

class LocalService final : public RouteTable, public Lifetime, public Sessions {
 public:
  LocalService() { std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background()); }
  ~LocalService() override { cancel_(); }

  // This service as an install sees it.
  Service View() { return Service{*this, *this, *this, neighbours, facts}; }

  // Runs install against this service; its error, else the first refused
  // registration.
  base::Error Run(InstallFunc install) {
    Service s = View();
    if (base::Error err = install(s)) return err;
    return base::Join(errs_);
  }

  // ---- RouteTable
  void Handle(std::string_view pattern, web::HandlerFunc handler, Modes modes) override {
    if (!InMode(modes, facts.client_only, facts.desktop_entry)) return;
    if (base::Error err = mux_.Handle(pattern, std::move(handler))) {
      Fail(pattern, err);
      return;
    }
    patterns.emplace_back(pattern);
  }
  void HandleUnlisted(std::string_view pattern, web::HandlerFunc handler) override {
    if (base::Error err = mux_.Handle(pattern, std::move(handler))) Fail(pattern, err);
  }
  void Fail(std::string_view pattern, const base::Error& err) override {
    errs_.push_back(base::Wrap(err, "route " + std::string(pattern)));
  }

  // ---- Lifetime
  base::Context Context() override { return ctx_; }
  bool Closing() override { return closing; }
  bool Ready() override { return ready; }
  std::mutex& Lock() override { return mu_; }
  bool ClosingLocked() override { return closing; }
  bool ReadyLocked() override { return ready; }
  std::mutex& OperationLock() override { return op_; }
  // Ends the lifetime context and marks the service closing.
  void Close() {
    closing = true;
    cancel_();
  }

  // ---- Sessions
  bool TrustedView(const web::Request& r) override { return trusted_view && trusted_view(r); }
  bool RemoteDesktopView(const web::Request& r) override {
    return remote_desktop_view && remote_desktop_view(r);
  }

  // One request through the route table.
  web::ResponseRecorder Send(std::string method, std::string target, std::string body = "",
                             std::string content_type = "application/json") {
    web::Request r;
    r.method = std::move(method);
    r.target = target;
    const size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    if (!body.empty()) r.header.Set("Content-Type", content_type);
    web::StringBody b(body);
    if (!body.empty()) {
      r.content_length = static_cast<int64_t>(body.size());
      r.body = &b;
    }
    web::ResponseRecorder w;
    mux_.ServeHTTP(w, r);
    return w;
  }

  Facts facts;
  Registry neighbours;
  bool ready = false;
  bool closing = false;
  // Empty: no request is of that kind.
  std::function<bool(const web::Request&)> trusted_view;
  std::function<bool(const web::Request&)> remote_desktop_view;
  std::vector<std::string> patterns;  // the listed ones, in registration order

 private:
  std::mutex mu_;
  std::mutex op_;
  web::ServeMux mux_;
  std::vector<base::Error> errs_;
  base::Context ctx_;
  base::CancelFunc cancel_;
};

}  // namespace tolv::serviceapi::testing
