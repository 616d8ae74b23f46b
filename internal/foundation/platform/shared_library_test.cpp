/*
 * Tests LazySharedLibrary against the C library and against a library name that does not exist,
 * telling a failed symbol lookup from a failed load.
 */
#include "internal/foundation/platform/shared_library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace tolv::platform {
namespace {

TEST(LazySharedLibrary, OpensAtTheFirstSymbolAndTellsWhyWhenMissing) {
  const LazySharedLibrary libc("libc.so.6");
  EXPECT_STREQ(libc.error(), "");
  auto* pid = reinterpret_cast<pid_t (*)()>(libc.Symbol("getpid"));
  // Fatal, because the next line calls through this pointer.
  ASSERT_NE(pid, nullptr) << libc.error();
  EXPECT_EQ(pid(), ::getpid());
  EXPECT_EQ(libc.Symbol("tolv_no_such_function"), nullptr);
  EXPECT_STREQ(libc.error(), "") << "a missing function is not a missing library";

  const LazySharedLibrary missing("libtolv-no-such-library.so.0");
  EXPECT_EQ(missing.Symbol("getpid"), nullptr);
  // Matches only this part, leaving the rest of the message free to vary.
  EXPECT_NE(std::string(missing.error()).find("cannot load libtolv-no-such-library.so.0"),
            std::string::npos)
      << missing.error();
}

}  // namespace
}  // namespace tolv::platform
