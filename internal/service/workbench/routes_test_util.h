// Helpers shared by the tests of the route table and its routes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <tuple>

#include <gtest/gtest.h>

#include "internal/accounts/workbenchaccount/service_account.h"
#include "internal/service/appupdate/appupdate.h"
#include "internal/service/assembly/assembly.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/web/http.h"
#include "internal/foundation/web/mux.h"  // Server's members need it complete
#include "internal/service/workbench/server.h"

namespace tolv::service::workbench::testing {

// A service record whose configuration directory is a fresh folder, with the
// event log routed into it.
class RouteTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    eventlog::SetDefault(eventlog::Store::New(dir_ + "/logs"));
    server_ = NewServer(true, false);
  }
  void TearDown() override {
    eventlog::ClearDefault();
    TempDirTest::TearDown();
  }

  std::unique_ptr<Server> NewServer(bool client_only, bool desktop_entry) {
    auto s = std::make_unique<Server>();
    s->profile = dir_;
    s->config_path = dir_ + "/config.json";
    s->client_only = client_only;
    s->desktop_entry = desktop_entry;
    // Every area the programs install.
    s->installs = assembly::Installs();
    // The update check of a test never reaches the real release source: it
    // asks a loopback port where nothing listens.
    auto check = std::make_shared<appupdate::Options>();
    check->source = appupdate::Source{"127.0.0.1:1", "127.0.0.1:1", {}, "tolv-test/none"};
    (void)s->registry.Provide<const appupdate::Options>(check);
    return s;
  }

  // Sends one request through the route table of s (no guard).
  static web::ResponseRecorder Send(Server& s, std::string method, std::string target,
                                    std::string body = "",
                                    std::string content_type = "application/json") {
    web::Request r;
    r.method = std::move(method);
    r.target = target;
    const size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    if (!body.empty()) r.header.Set("Content-Type", content_type);
    return SendRequest(s, std::move(r), body);
  }
  // Sends r as it is (method, target, path, header, context) with the body
  // through the route table of s (no guard).
  static web::ResponseRecorder SendRequest(Server& s, web::Request r, const std::string& body = "") {
    web::StringBody b(body);
    if (!body.empty()) {
      r.content_length = static_cast<int64_t>(body.size());
      r.body = &b;
    }
    web::ResponseRecorder w;
    s.Routes()(w, r);
    return w;
  }
  web::ResponseRecorder Send(std::string method, std::string target, std::string body = "",
                             std::string content_type = "application/json") {
    return Send(*server_, std::move(method), std::move(target), std::move(body),
                std::move(content_type));
  }

  std::unique_ptr<Server> server_;
};

// An open account with an unlocked period the test can end or replace
// (Renew), and whose key it can take away.
class UnlockedAccount final : public accounts::workbenchaccount::Account {
 public:
  UnlockedAccount() { Renew(); }
  void Renew() { std::tie(epoch, end) = base::WithCancel(base::Context::Background()); }
  bool Exists() const override { return true; }
  Access AccessStateFor(bool, bool) override { return {State::Open, epoch}; }
  std::string DesktopOnlyMobileMessage() const override { return ""; }
  base::Error EnsureManagedAutoUnlock(const std::string&) override { return {}; }
  void Lock() override {}
  base::Error LockAccess(bool) override { return {}; }
  std::pair<std::optional<base::Context>, bool> AccessForService() override {
    return {epoch, true};
  }
  std::unique_lock<std::mutex> TryHold() override {
    return std::unique_lock<std::mutex>(hold, std::try_to_lock);
  }
  std::unique_lock<std::mutex> Hold() override { return std::unique_lock<std::mutex>(hold); }
  std::optional<base::Context> CurrentEpoch() override { return epoch; }
  bool HoldsKey() override { return key; }

  base::Context epoch;
  base::CancelFunc end;
  std::mutex hold;
  bool key = true;
};

}  // namespace tolv::service::workbench::testing
