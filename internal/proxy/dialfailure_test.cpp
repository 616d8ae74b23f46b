/*
 * Pins the text form of dial failures in both directions. A table feeds messages to the parser,
 * with nullopt for those it must refuse, and a second test formats a failure and parses the result
 * again.
 */
#include "internal/proxy/dialfailure.h"

#include <gtest/gtest.h>

namespace tolv::proxy {
namespace {

// The rows also fix the lenient side: repeated blanks and tabs separate fields, the last hop wins,
// and server=address leaves domain_server false. The prefix must start the message, so one leading
// space is enough for nullopt.
TEST(DialFailure, ParsesEventMessages) {
  struct Case {
    const char* message;
    std::optional<DialFailure> want;
  } cases[] = {
      {"tolv-dial-failure=connect/timeout", DialFailure{"connect", "timeout", "", false}},
      {"tolv-dial-failure=connect/timeout hop=exit server=domain",
       DialFailure{"connect", "timeout", "exit", true}},
      {"tolv-dial-failure=handshake/closed  hop=relay\thop=exit",
       DialFailure{"handshake", "closed", "exit", false}},
      {"tolv-dial-failure=bind/address-unavailable server=address",
       DialFailure{"bind", "address-unavailable", "", false}},
      // The cause is cut at the first "/" only.
      {"tolv-dial-failure=a/b/c", DialFailure{"a", "b/c", "", false}},
      {"tolv-dial-failure=connect", std::nullopt},
      {"tolv-dial-failure=", std::nullopt},
      {"tolv-dial-failure=   ", std::nullopt},
      {" tolv-dial-failure=connect/timeout", std::nullopt},
      {"dial tcp 1.2.3.4:443: i/o timeout", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDialFailure(c.message), c.want) << c.message;
}

TEST(DialFailure, FormatReadsBack) {
  DialFailure f{"handshake", "reality", "exit", true};
  EXPECT_EQ(FormatDialFailure(f), "tolv-dial-failure=handshake/reality hop=exit server=domain");
  EXPECT_EQ(ParseDialFailure(FormatDialFailure(f)), f);
  EXPECT_EQ(FormatDialFailure({"connect", "refused", "", false}),
            "tolv-dial-failure=connect/refused");
}

}  // namespace
}  // namespace tolv::proxy
