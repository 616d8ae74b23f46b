/*
 * Checks the text form, the level filter through a capturing sink, and the exit status of a fatal
 * entry.
 */
#include "internal/foundation/base/log.h"

#include <gtest/gtest.h>

namespace tolv::base::log {
namespace {

TEST(Log, TextFormAndLevels) {
  EXPECT_EQ(FormatText({{}, Level::kWarning, "Non-strict YAML detected", {{"path", "/x/vuvu.yaml"}}}),
            R"(level=warning msg="Non-strict YAML detected" path=/x/vuvu.yaml)");
  EXPECT_EQ(FormatText({{}, Level::kInfo, "plain", {{"e", ""}}}), R"(level=info msg=plain e="")");
  std::vector<Entry> got;
  SetSink([&](const Entry& e) { got.push_back(e); });
  Debug("dropped");
  Warn("kept", {{"error", "boom"}});
  SetLevel(Level::kDebug);
  Debug("now kept");
  // Level and sink are process-wide and would affect later tests; the sink also refers to got, a
  // local.
  SetLevel(Level::kInfo);
  SetSink({});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message, "kept");
  EXPECT_EQ(got[0].fields[0].value, "boom");
  EXPECT_EQ(got[1].level, Level::kDebug);
}

TEST(Log, FatalEndsTheProcessWithStatusOne) {
  // The statement runs in a child process, whose standard error is matched against the text.
  EXPECT_EXIT(Fatal("too old"), ::testing::ExitedWithCode(1), "level=fatal msg=\"too old\"");
}

}  // namespace
}  // namespace tolv::base::log
