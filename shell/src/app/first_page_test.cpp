/*
 * Checks which status documents yield a frame address, and that the address lands escaped inside
 * the root element while other documents come back unchanged.
 */
#include "shell/src/app/first_page.h"

#include <gtest/gtest.h>

namespace tolv::shell {
namespace {

TEST(FirstPage, TheFrameAddressIsAReadyLocalWorkbenchOnly) {
  struct Case {
    // The raw strings need the j delimiter: the javascript: row contains a parenthesis followed by
    // a quote, which would end a plain raw string early.
    const char* status;
    // Empty means no frame. Each such row breaks one rule, such as a state other than ready, a
    // foreign host, a missing port or a wrong JSON type, so a failure points to a single check.
    const char* want;
  } cases[] = {
      {R"j({"sidecar":{"status":"ready","url":"http://127.0.0.1:4100/?launch=ab#t"}})j",
       "http://127.0.0.1:4100/?launch=ab#t"},
      {R"j({"sidecar":{"status":"starting","url":"http://127.0.0.1:4100/"}})j", ""},
      {R"j({"sidecar":{"status":"ready","url":"https://example.com/"}})j", ""},
      {R"j({"sidecar":{"status":"ready","url":"http://127.0.0.1.example.com/"}})j", ""},
      {R"j({"sidecar":{"status":"ready","url":"javascript:alert(1)"}})j", ""},
      {R"j({"sidecar":{"status":"ready","url":"http://127.0.0.1:"}})j", ""},
      {R"j({"sidecar":{"status":"ready","url":7}})j", ""},
      {R"j({"sidecar":{"status":"ready"}})j", ""},
      {R"j({"sidecar":"ready"})j", ""},
      {R"j({"loggedIn":true})j", ""},
      {R"j([1,2])j", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(WorkbenchFrameAddress(Json::parse(c.status)), c.want);
  }
}

TEST(FirstPage, TheFrameIsTheRootsFirstChildWithItsAddressEscaped) {
  const std::string html = "<body>\n    <div id=\"root\"></div>\n  </body>";
  // The address holds all five characters that get escaped, and the whitespace around the element
  // must survive.
  EXPECT_EQ(WithWorkbenchFrame(html, "http://127.0.0.1:9/?a=1&b=\"2\"<x>'"),
            "<body>\n    <div id=\"root\"><iframe class=\"tolv-frame\" title=\"Tolv\" "
            "src=\"http://127.0.0.1:9/?a=1&amp;b=&quot;2&quot;&lt;x&gt;&#39;\"></iframe></div>\n"
            "  </body>");
  // Nothing to add, or nowhere to add it: the document as it is.
  EXPECT_EQ(WithWorkbenchFrame(html, ""), html);
  // The id differs from root, so there is no place for the frame.
  EXPECT_EQ(WithWorkbenchFrame("<body><div id=\"app\"></div></body>", "http://127.0.0.1:9/"),
            "<body><div id=\"app\"></div></body>");
}

}  // namespace
}  // namespace tolv::shell
