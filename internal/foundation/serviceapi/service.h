// What the service gives an area when the area installs itself: the route
// table, the service's lifetime, its sessions, the facts fixed at its start,
// the registry of the interfaces areas declare for their neighbours, the
// schedule of monitors and close steps, the event store, the job runner and
// the environment's state. The service core implements it; an area sees only
// this, never the core.
//
// An install registers routes and provides the interfaces its area declares;
// it does not call a neighbour yet (that one may not be installed). Handlers
// look their neighbours up when they run.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <unordered_map>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/jobs/manager.h"
#include "internal/foundation/jobs/runner.h"
#include "internal/foundation/serviceapi/environment.h"
#include "internal/foundation/serviceapi/events.h"
#include "internal/foundation/serviceapi/schedule.h"
#include "internal/foundation/web/http.h"

namespace tolv::serviceapi {

// Which kinds of service have a route.
enum class Modes {
  kEvery,         // every kind of service
  kFullOnly,      // neither a desktop entry nor a client-only service
  kDesktopEntry,  // only a desktop entry
};

// Whether a route of the modes exists in the kind of service.
inline bool InMode(Modes modes, bool client_only, bool desktop_entry) {
  switch (modes) {
    case Modes::kEvery:
      return true;
    case Modes::kFullOnly:
      return !client_only && !desktop_entry;
    case Modes::kDesktopEntry:
      return desktop_entry;
  }
  return false;
}

// The service's route table. A pattern text is a method, one space and a
// path pattern ("POST /api/launch").
class RouteTable {
 public:
  virtual ~RouteTable() = default;
  // Registers pattern when the service is of a kind the modes name, and
  // lists it (GET /api/agent/routes). A refused pattern is a programming
  // error that the service's start reports.
  virtual void Handle(std::string_view pattern, web::HandlerFunc handler,
                      Modes modes = Modes::kEvery) = 0;
  // Registers pattern without listing it.
  virtual void HandleUnlisted(std::string_view pattern, web::HandlerFunc handler) = 0;
  // Notes a failure of building the handler meant for pattern.
  virtual void Fail(std::string_view pattern, const base::Error& err) = 0;
};

// A piece of work the full close waits for.
struct Activity {
  base::Context ctx;          // the parent's, ended also when the service closes
  std::function<void()> end;  // call exactly once
};

// The service's lifetime.
class Lifetime {
 public:
  virtual ~Lifetime() = default;
  // Ends when the service closes.
  virtual base::Context Context() = 0;
  // Begins an activity under parent; the service's closing error ("后台正在
  // 更新，请重新打开 Tolv。") once its close has begun.
  virtual base::Result<Activity> BeginActivity(const base::Context& parent) = 0;
  // Whether the service's close has begun.
  virtual bool Closing() = 0;
  // Whether the environment is prepared.
  virtual bool Ready() = 0;
  // The service's general lock, for the areas whose state it guards (no
  // socket write while it is held), and the marks read under it.
  virtual std::mutex& Lock() = 0;
  virtual bool ClosingLocked() = 0;
  virtual bool ReadyLocked() = 0;
  // Serialises the environment operations and the hand-over; taken before
  // the general lock.
  virtual std::mutex& OperationLock() = 0;
};

// Who sent a request, as the service's sessions tell.
class Sessions {
 public:
  virtual ~Sessions() = default;
  // The request carries the trusted local window's proof.
  virtual bool TrustedView(const web::Request& r) = 0;
  // The request comes from a remote-desktop client's view.
  virtual bool RemoteDesktopView(const web::Request& r) = 0;
};

// What is fixed when the service starts. It lives as long as the service,
// so handlers may keep a pointer to it.
struct Facts {
  std::string profile;      // the configuration directory
  std::string config_path;  // the configuration file
  // The configuration file beside which the per-user settings (language,
  // notifications, update checks) live: the local environment's, also in a
  // desktop entry; empty: the configuration directory's.
  std::string app_update_config_path;
  std::string origin;  // "http://localhost:<port>" or "http://127.0.0.1:<port>"
  // The instance id of a full service (its environment run key); empty in
  // other kinds of service.
  std::string instance_id;
  bool client_only = false;
  bool desktop_entry = false;
};

// The interfaces areas declare for their neighbours, one implementation
// each, keyed by the interface's type. An interface nobody provided is
// missing: Find gives null, Get the interface's absent form (I::Absent()).
// Whoever starts the service may provide interfaces before the installs
// run (a test's own stand-ins, for instance). Its lock is taken last: it may
// be asked under any other lock, and nothing is called while it is held.
class Registry {
 public:
  Registry() = default;
  // The implementations go once the registry is empty: one that asks the
  // registry while it goes (its own background work, say) finds nothing.
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Refused when an implementation of I is already provided.
  template <class I>
  base::Error Provide(std::shared_ptr<I> impl) {
    return Put(typeid(I), std::shared_ptr<const void>(std::move(impl)));
  }
  template <class I>
  std::shared_ptr<I> Find() const {
    return std::static_pointer_cast<I>(std::const_pointer_cast<void>(Lookup(typeid(I))));
  }
  template <class I>
  I& Get() const {
    std::shared_ptr<I> found = Find<I>();
    return found ? *found : I::Absent();
  }

 private:
  base::Error Put(std::type_index type, std::shared_ptr<const void> impl);
  std::shared_ptr<const void> Lookup(std::type_index type) const;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<const void>> items_;
};

// The service as one area sees it while it installs itself. Every part
// outlives the routes registered with it.
struct Service {
  RouteTable& routes;
  Lifetime& lifetime;
  Sessions& sessions;
  Registry& neighbours;
  const Facts& facts;
  Schedule& schedule;
  Events& events;
  // The one job slot, and the runner of the service's jobs in it (its
  // refusals are the service's).
  jobs::Manager& jobs;
  jobs::Runner& job_runner;
  Environment& environment;
};

// A route handler that runs a member function of an area's object, which
// the handler keeps alive.
template <class T>
web::HandlerFunc Bind(std::shared_ptr<T> object,
                      void (T::*method)(web::ResponseWriter&, web::Request&)) {
  return [object = std::move(object), method](web::ResponseWriter& w, web::Request& r) {
    ((*object).*method)(w, r);
  };
}

// An area's entry point.
using InstallFunc = base::Error (*)(Service&);

// One line of the list of installs.
struct Install {
  std::string_view area;
  InstallFunc install = nullptr;
};

}  // namespace tolv::serviceapi
