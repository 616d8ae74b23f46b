/*
 * Runs RequestCookie over a table of Cookie headers, looking up "n" each time, to pin down
 * trimming, quoting, order and the skipping of malformed pairs.
 */
#include "internal/foundation/web/cookie.h"

#include <gtest/gtest.h>

#include <vector>

namespace tolv::web {
namespace {

TEST(RequestCookie, Parsing) {
  struct Case {
    std::vector<std::string> headers;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"a=1"}, std::nullopt},
      {{"a=1; n=v"}, "v"},
      {{"  n=v  "}, "v"},
      {{"n="}, ""},
      {{"n=\"quoted\""}, "quoted"},
      {{"n=bad\\value; n=good"}, "good"},
      {{"n=first", "n=second"}, "first"},
      {{"N=upper"}, std::nullopt},
      {{"x y=1; n=v"}, "v"},
      {{";;n=v;"}, "v"},
  };
  for (const Case& c : cases) {
    Request r;
    // Added one by one, so the "first"/"second" case checks order across separate headers.
    for (const std::string& h : c.headers) r.header.Add("Cookie", h);
    EXPECT_EQ(RequestCookie(r, "n"), c.want) << (c.headers.empty() ? "" : c.headers[0]);
  }
}

}  // namespace
}  // namespace tolv::web
