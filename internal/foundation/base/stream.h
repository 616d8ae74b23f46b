// Byte streams shared by every package: a sequential reader, a writer, and a
// source that can also be read at absolute offsets and repositioned (a file
// or bytes in memory). Network bodies and pipes adapt to Reader, so one copy
// loop serves uploads, pipes and files alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"

namespace tolv::base {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into buf; 0 means the end of the stream.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes every byte of data or fails.
  virtual Error Write(std::string_view data) = 0;
  // The descriptor behind the writer when it is a plain file, else -1. Copies
  // use it to move file ranges inside the kernel.
  virtual int fd() const { return -1; }
};

// Random access input. Read continues from the current position.
class Source : public Reader {
 public:
  // Reads up to n bytes at off without moving the position. Fewer than n
  // bytes come back only at the end of the input.
  virtual Result<size_t> ReadAt(char* buf, size_t n, int64_t off) = 0;
  // Moves the position to off (from the start).
  virtual Error Seek(int64_t off) = 0;
  virtual int64_t Position() const = 0;
  // The current length of the input.
  virtual Result<int64_t> Size() = 0;
  // The descriptor behind the source when it is a plain file, else -1.
  virtual int fd() const { return -1; }
};

// A source over a file descriptor it does not own.
class FdSource final : public Source {
 public:
  explicit FdSource(int fd, int64_t pos = 0) : fd_(fd), pos_(pos) {}
  Result<size_t> Read(char* buf, size_t n) override;
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override;
  Error Seek(int64_t off) override;
  int64_t Position() const override { return pos_; }
  Result<int64_t> Size() override;
  int fd() const override { return fd_; }

 private:
  int fd_;
  int64_t pos_;
};

// A source over bytes that outlive it.
class BytesSource final : public Source {
 public:
  explicit BytesSource(std::string_view data) : data_(data) {}
  Result<size_t> Read(char* buf, size_t n) override;
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override;
  Error Seek(int64_t off) override;
  int64_t Position() const override { return pos_; }
  Result<int64_t> Size() override { return static_cast<int64_t>(data_.size()); }
  std::string_view bytes() const { return data_; }

 private:
  std::string_view data_;
  int64_t pos_ = 0;
};

// A writer to a file descriptor it does not own (at the descriptor's own
// position).
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error Write(std::string_view data) override;
  int fd() const override { return fd_; }

 private:
  int fd_;
};

// A writer that appends to a string it does not own.
class StringWriter final : public Writer {
 public:
  explicit StringWriter(std::string* out) : out_(out) {}
  Error Write(std::string_view data) override {
    out_->append(data);
    return {};
  }

 private:
  std::string* out_;
};

// Reads exactly n bytes at off into out (replacing its content); a shorter
// input gives ErrUnexpectedEOF.
Error ReadFullAt(Source& in, int64_t off, size_t n, std::string* out);

// Copies from r to w until the end of r, or until limit bytes were copied
// when limit is not negative. Returns the count copied.
Result<int64_t> Copy(Reader& r, Writer& w, int64_t limit = -1);

// Copies n bytes of in starting at off to w, then leaves in's position at
// off + n. Uses copy_file_range when both ends are files. A shorter input
// gives ErrUnexpectedEOF.
Error CopyRange(Source& in, int64_t off, int64_t n, Writer& w);

// Asks the file system to allocate n bytes at off of the file fd before
// they are written, without changing the file's size: writing into
// allocated blocks skips the per-block reservation of delayed allocation.
// Best effort; a file system that cannot reserve simply allocates as the
// data arrive.
void ReserveFileSpace(int fd, int64_t off, int64_t n);

}  // namespace tolv::base
