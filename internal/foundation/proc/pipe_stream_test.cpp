#include "internal/foundation/proc/pipe_stream.h"

#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace tolv::proc {
namespace {

// A pipe end read through the stream view delivers every byte written to the
// other end by another thread, across many pipe-buffer refills.
TEST(PipeStreamTest, CopiesAcrossThreads) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  PipeEnd rd(fds[0]);
  PipeEnd wr(fds[1]);
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);

  std::thread writer([&] {
    PipeWriter w(wr);
    EXPECT_FALSE(w.Write(data));
    wr.Close();
  });
  PipeReader r(rd);
  std::string got;
  base::StringWriter sink(&got);
  auto n = base::Copy(r, sink);
  writer.join();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, static_cast<int64_t>(data.size()));
  EXPECT_EQ(got, data);
}

// Writing into a pipe whose reader has gone is an error, not a signal.
TEST(PipeStreamTest, WriteToClosedPipeFails) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  PipeEnd rd(fds[0]);
  PipeEnd wr(fds[1]);
  rd.Close();
  PipeWriter w(wr);
  base::Error err = w.Write("x");
  EXPECT_TRUE(err);
  EXPECT_EQ(w.fd(), -1);
}

}  // namespace
}  // namespace tolv::proc
