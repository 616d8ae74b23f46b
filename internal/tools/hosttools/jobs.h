// Background commands of one host-tools instance: run_command with
// background starts one, command_job reads its output (a summary or from an
// offset), waits for it briefly or stops it. At most 8 run at once and 32
// are kept, finished ones dropped oldest first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/tools/hosttools/capped_buffer.h"
#include "internal/tools/hosttools/command.h"

namespace tolv::tools::hosttools {

// Everything a background command writes: the summary (first 16 KiB, last
// 48 KiB) and a ring of the last 256 KiB, with the total count.
class JobBuffer : public OutputBuffer {
 public:
  static constexpr size_t kRingMax = 262144;

  void Write(std::string_view bytes) override;
  std::string String() const override;
  bool Truncated() const override;
  int64_t Total() const;

  struct Slice {
    std::string text;
    int64_t next = 0;
    int64_t skipped = 0;
    bool truncated = false;
  };
  // At most `most` bytes (all when not positive) from the absolute offset;
  // an offset older than the ring starts at its oldest byte.
  Slice ReadFrom(int64_t offset, int64_t most) const;

 private:
  mutable std::mutex mu_;
  CappedBuffer summary_{65536};
  std::string ring_;
  int64_t total_ = 0;
};

class Jobs : public std::enable_shared_from_this<Jobs> {
 public:
  static constexpr int kMaxRunning = 8;
  static constexpr size_t kMaxKept = 32;

  // A store whose life is a context of its own that no request can end
  // (made with std::make_shared: command_job holds it while a call runs).
  Jobs();
  ~Jobs();
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;

  // Starts a job after its approval; answers {job, running: true}.
  base::Result<CommandOutput> Start(const std::string& command, const std::string& shell, const std::string& dir,
                                    const std::string& stdin_text, const std::map<std::string, std::string>& env,
                                    std::chrono::nanoseconds limit);
  struct ReadInput {
    std::string job;
    bool stop = false;
    int64_t wait_seconds = 0;
    int64_t offset = 0;
  };
  base::Result<CommandOutput> Read(const base::Context& ctx, const ReadInput& in);
  // Adds command_job.
  void RegisterTool(mcp::Server& server);
  // Ends every job and waits until each has finished.
  void Close();

 private:
  struct Job : std::enable_shared_from_this<Job> {
    std::shared_ptr<JobBuffer> output;
    base::CancelFunc cancel;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    CommandOutput result;
    base::Error err;
    std::thread thread;

    bool Done();
    // Waits until done or the deadline; true when done.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline, const base::Context* ctx);
  };

  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  int64_t next_ = 0;
  std::map<std::string, std::shared_ptr<Job>> jobs_;
  std::vector<std::string> order_;
};

}  // namespace tolv::tools::hosttools
