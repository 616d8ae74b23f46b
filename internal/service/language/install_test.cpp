/*
 * Drives the language routes through a local service whose files live in a temporary directory and
 * whose host language is fixed to Russian. The tests post choices, read them back and look at the
 * disk to see where the choice was stored. Some change the service's facts after installation,
 * which works because the handler reads them on each request.
 */
#include "internal/service/language/install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/serviceapi/test_util.h"
#include "internal/foundation/uilocale/uilocale.h"

namespace tolv::service::language {
namespace {

class LanguageRouteTest : public platform::testing::TempDirTest {
 protected:
  // The base SetUp must come first, since the log folder, profile and config path are built from
  // dir_. The host language list is replaced so that "system" resolves to "ru" whatever machine
  // runs the test; the previous function is kept for TearDown.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    eventlog::SetDefault(eventlog::Store::New(dir_ + "/logs"));
    service_.facts.profile = dir_;
    service_.facts.config_path = dir_ + "/config.json";
    service_.facts.client_only = true;
    ASSERT_FALSE(service_.Run(Install));
    previous_ = uilocale::SetHostLanguages([] { return std::vector<std::string>{"ru_RU.UTF-8"}; });
  }
  // Puts back the process-wide language function and event log before the base class finishes, so
  // later tests do not inherit them.
  void TearDown() override {
    uilocale::SetHostLanguages(previous_);
    eventlog::ClearDefault();
    TempDirTest::TearDown();
  }
  web::ResponseRecorder Send(std::string method, std::string target, std::string body = "",
                             std::string content_type = "application/json") {
    return service_.Send(std::move(method), std::move(target), std::move(body),
                         std::move(content_type));
  }
  serviceapi::testing::LocalService service_;
  uilocale::HostLanguagesFunc previous_;
};

// With nothing stored the choice is "system", and the active language comes from the host:
// "ru_RU.UTF-8" is reported as "ru".
TEST_F(LanguageRouteTest, NoFileFollowsTheSystem) {
  web::ResponseRecorder w = Send("GET", "/api/client/language");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), R"({"language":"system","active":"ru","system":"ru"})"
                      "\n");
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(LanguageRouteTest, PostStoresTheChoice) {
  struct Case {
    const char* body;
    int status;
    const char* reply;
  };
  // The cases share one directory and run in order, so each overwrites the last. The second
  // returns from zh-TW to the system language, which shows that an explicit choice can be undone.
  const Case cases[] = {
      {R"({"language":"zh-TW"})", 200,
       R"({"language":"zh-TW","active":"zh-TW","system":"ru"})"
       "\n"},
      {R"({"language":"system"})", 200,
       R"({"language":"system","active":"ru","system":"ru"})"
       "\n"},
      {R"({"language":"prs"})", 200,
       R"({"language":"prs","active":"prs","system":"ru"})"
       "\n"},
  };
  for (const Case& c : cases) {
    web::ResponseRecorder post = Send("POST", "/api/client/language", c.body);
    EXPECT_EQ(post.status(), c.status) << c.body;
    EXPECT_EQ(post.body(), c.reply);
    // Nothing is cached: a read sees the stored choice.
    EXPECT_EQ(Send("GET", "/api/client/language").body(), c.reply);
    // HEAD is expected to succeed although Install registers only GET and POST.
    EXPECT_EQ(Send("HEAD", "/api/client/language").status(), 200);
  }
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/interface-language.json"));
}

TEST_F(LanguageRouteTest, RefusedChoices) {
  // A valid choice is stored first, so that the final read can tell a refusal that kept "ko" from
  // one that overwrote it.
  ASSERT_EQ(Send("POST", "/api/client/language", R"({"language":"ko"})").status(), 200);
  struct Case {
    std::string body;
    std::string content_type;
    int status;
    std::string text;
  };
  // "zh-tw" differs from the accepted "zh-TW" only in letter case. The text/plain case has a valid
  // body and fails on its type alone. In the last case the 1024 letters plus 15 bytes of JSON
  // around them make 1039 bytes, over the limit of 1024.
  const Case cases[] = {
      {R"({"language":"zh-tw"})", "application/json", 400, "请选择支持的界面语言。\n"},
      {R"({"language":""})", "application/json", 400, "请选择支持的界面语言。\n"},
      {R"({"language":"en"})", "application/json", 400, "请选择支持的界面语言。\n"},
      {R"({"language":"ko"})", "text/plain", 415, "需要 JSON 请求\n"},
      {R"({"language":"ko","x":1})", "application/json", 400, ""},
      {R"({"language":")" + std::string(1024, 'k') + R"("})", "application/json", 400,
       "请求格式无效：请求体超过 1024 字节\n"},
  };
  for (const Case& c : cases) {
    web::ResponseRecorder w = Send("POST", "/api/client/language", c.body, c.content_type);
    EXPECT_EQ(w.status(), c.status) << c.body;
    // An empty text means that only the status is compared.
    if (!c.text.empty()) {
      EXPECT_EQ(w.body(), c.text) << c.body;
    }
  }
  // The stored choice is unchanged.
  EXPECT_EQ(Send("GET", "/api/client/language").body(),
            R"({"language":"ko","active":"ko","system":"ru"})"
            "\n");
}

TEST_F(LanguageRouteTest, ChoiceLivesBesideTheSettingsFile) {
  std::filesystem::create_directory(dir_ + "/settings");
  service_.facts.app_update_config_path = dir_ + "/settings/app-update.json";
  ASSERT_EQ(Send("POST", "/api/client/language", R"({"language":"fr"})").status(), 200);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/settings/interface-language.json"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/interface-language.json"));
  EXPECT_EQ(uilocale::Load(dir_ + "/settings"), "fr");
}

// A regular file in the folder's place makes the write fail even for a superuser, whom permission
// bits would not stop.
TEST_F(LanguageRouteTest, SaveFailure) {
  // A regular file where the settings folder belongs.
  std::ofstream(dir_ + "/settings") << "x";
  service_.facts.app_update_config_path = dir_ + "/settings/app-update.json";
  web::ResponseRecorder w = Send("POST", "/api/client/language", R"({"language":"fr"})");
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "无法保存界面语言，请重试。\n");
}

}  // namespace
}  // namespace tolv::service::language
