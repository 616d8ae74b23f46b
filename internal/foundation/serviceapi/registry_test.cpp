/*
 * Tests the registry's rules (one implementation per type, absent forms, teardown), the two
 * helpers of provide.h, and how LocalService applies modes and reports refused routes. The small
 * types here stand in for an area's interface, its implementation and a plain record. A
 * base::Error tests true when it holds a failure, so ASSERT_FALSE on a call means that it
 * succeeded.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/foundation/serviceapi/provide.h"
#include "internal/foundation/serviceapi/service.h"
#include "internal/foundation/serviceapi/test_util.h"

namespace tolv::serviceapi {
namespace {

class Greeter {
 public:
  virtual ~Greeter() = default;
  virtual std::string Greet() = 0;
  // Get<Greeter>() returns a reference, so the absent form has to be a static object that outlives
  // the call.
  static Greeter& Absent() {
    struct None final : Greeter {
      std::string Greet() override { return "absent"; }
    };
    static None none;
    return none;
  }
};

class Named final : public Greeter {
 public:
  explicit Named(std::string name) : name_(std::move(name)) {}
  std::string Greet() override { return name_; }

 private:
  std::string name_;
};

struct Settings {
  int level = 0;
};

TEST(Registry, ProvidedOnceFoundAfterAbsentBefore) {
  Registry r;
  EXPECT_EQ(r.Find<Greeter>(), nullptr);
  EXPECT_EQ(r.Get<Greeter>().Greet(), "absent");
  auto named = std::make_shared<Named>("one");
  ASSERT_FALSE(r.Provide<Greeter>(named));
  EXPECT_EQ(r.Find<Greeter>().get(), named.get());
  EXPECT_EQ(r.Get<Greeter>().Greet(), "one");
  // A second implementation is refused and the first one stays.
  base::Error twice = r.Provide<Greeter>(std::make_shared<Named>("two"));
  ASSERT_TRUE(twice);
  EXPECT_NE(twice.message().find("provided twice"), std::string::npos) << twice.message();
  EXPECT_EQ(r.Get<Greeter>().Greet(), "one");
  // Put checks for null before it looks at the key, so this is refused whether or not a Greeter is
  // there.
  EXPECT_TRUE(r.Provide<Greeter>(nullptr));
}

TEST(Registry, ConstRecordsAndInterfacesAreApart) {
  Registry r;
  auto settings = std::make_shared<const Settings>(Settings{3});
  // The key comes from typeid, which ignores a top-level const: the record is filed under
  // Settings, a different key from Greeter.
  ASSERT_FALSE(r.Provide<const Settings>(settings));
  ASSERT_NE(r.Find<const Settings>(), nullptr);
  EXPECT_EQ(r.Find<const Settings>()->level, 3);
  EXPECT_EQ(r.Find<Greeter>(), nullptr);
}

// What whoever started the service provided stays; what is missing is made
// and provided once.
TEST(Registry, FindOrProvideKeepsWhatWasThereAndProvidesWhatWasNot) {
  Registry r;
  int made = 0;
  auto make = [&made] {
    ++made;
    return std::make_shared<Named>("made");
  };
  // The key is Named itself, not its base Greeter, so the Greeter provided further down is no
  // duplicate.
  auto first = FindOrProvide<Named>(r, make);
  ASSERT_TRUE(first);
  auto again = FindOrProvide<Named>(r, make);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first->get());
  EXPECT_EQ(made, 1);

  auto own = std::make_shared<Named>("own");
  ASSERT_FALSE(r.Provide<Greeter>(own));
  // Succeeds without storing anything: the present "own" wins, and *first is merely dropped.
  ASSERT_FALSE(ProvideUnlessPresent<Greeter>(r, *first));
  EXPECT_EQ(r.Get<Greeter>().Greet(), "own");
  Registry empty;
  ASSERT_FALSE(ProvideUnlessPresent<Greeter>(empty, *first));
  EXPECT_EQ(empty.Get<Greeter>().Greet(), "made");
}

// An implementation that asks the registry while it goes.
class Asker final : public Greeter {
 public:
  Asker(const Registry& r, std::string* found) : r_(r), found_(found) {}
  ~Asker() override {
    std::shared_ptr<Greeter> g = r_.Find<Greeter>();
    std::shared_ptr<const Settings> s = r_.Find<const Settings>();
    *found_ = (g ? "greeter " : "") + std::string(s ? "settings" : "nothing");
  }
  std::string Greet() override { return "asker"; }

 private:
  // A plain reference is enough: the implementations are destroyed inside the registry's
  // destructor body, while its members still exist.
  const Registry& r_;
  std::string* found_;
};

TEST(Registry, WhatGoesWithTheRegistryFindsNothingInIt) {
  std::string found;
  {
    Registry r;
    ASSERT_FALSE(r.Provide<Greeter>(std::make_shared<Asker>(r, &found)));
    ASSERT_FALSE(r.Provide<const Settings>(std::make_shared<const Settings>(Settings{1})));
  }
  // found starts empty, so "nothing" also proves that the Asker's destructor ran.
  EXPECT_EQ(found, "nothing");
}

base::Error InstallEcho(Service& s) {
  // The handler keeps the pointer to the facts, not s, because Run's Service is a local that is
  // gone by the time Send calls the handler.
  const Facts* facts = &s.facts;
  s.routes.Handle("GET /echo", [facts](web::ResponseWriter& w, web::Request&) {
    (void)w.Write(facts->profile);
  });
  s.routes.Handle("GET /full", [](web::ResponseWriter& w, web::Request&) { (void)w.Write("full"); },
                  Modes::kFullOnly);
  s.routes.Handle("GET /entry", [](web::ResponseWriter& w, web::Request&) { (void)w.Write("entry"); },
                  Modes::kDesktopEntry);
  // Takes no modes, so it exists in each of the cases below, yet never shows up in patterns.
  s.routes.HandleUnlisted("GET /hidden", [](web::ResponseWriter& w, web::Request&) {
    (void)w.Write("hidden");
  });
  return {};
}

TEST(LocalService, ModesDecideWhichRoutesExist) {
  struct Case {
    bool client_only;
    bool desktop_entry;
    std::vector<std::string> listed;
  };
  const Case cases[] = {
      {true, false, {"GET /echo"}},
      {false, false, {"GET /echo", "GET /full"}},
      {false, true, {"GET /echo", "GET /entry"}},
  };
  for (const Case& c : cases) {
    testing::LocalService s;
    // The two flags must be set before Run, since Handle reads them while it registers; /echo
    // reads the profile only when it answers.
    s.facts.profile = "/profile";
    s.facts.client_only = c.client_only;
    s.facts.desktop_entry = c.desktop_entry;
    ASSERT_FALSE(s.Run(InstallEcho));
    EXPECT_EQ(s.patterns, c.listed);
    EXPECT_EQ(s.Send("GET", "/echo").body(), "/profile");
    EXPECT_EQ(s.Send("GET", "/hidden").body(), "hidden");
  }
}

TEST(LocalService, RefusedRegistrationIsReported) {
  testing::LocalService s;
  // The install itself returns success. The second Handle is refused by the mux, noted through
  // Fail, and comes out of Run as the joined error.
  base::Error err = s.Run([](Service& svc) -> base::Error {
    svc.routes.Handle("GET /a", [](web::ResponseWriter&, web::Request&) {});
    svc.routes.Handle("GET /a", [](web::ResponseWriter&, web::Request&) {});
    return {};
  });
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("route GET /a"), std::string::npos) << err.message();
}

// An object whose member function answers a route.
class Counter {
 public:
  void Count(web::ResponseWriter& w, web::Request&) {
    ++calls;
    (void)w.Write(std::to_string(calls));
  }
  int calls = 0;
};

TEST(Bind, TheHandlerKeepsItsObjectAndCallsTheMethod) {
  auto counter = std::make_shared<Counter>();
  std::weak_ptr<Counter> weak = counter;
  // The test gives up its own reference here, so from now on the handler alone keeps the Counter
  // alive.
  web::HandlerFunc handler = Bind(std::move(counter), &Counter::Count);
  ASSERT_FALSE(weak.expired()) << "the handler keeps the object";
  // Answers of "1" and then "2" show that both calls reach the same object, not a copy for each
  // call.
  for (int want = 1; want <= 2; ++want) {
    web::ResponseRecorder w;
    web::Request r;
    handler(w, r);
    EXPECT_EQ(w.body(), std::to_string(want));
  }
  handler = nullptr;
  EXPECT_TRUE(weak.expired()) << "the object goes with the handler";
}

}  // namespace
}  // namespace tolv::serviceapi
