// Helpers for tests that check archives with independent tools (Python's
// zipfile module, zipinfo).
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/base/text.h"
#include "internal/foundation/zip/zip.h"

namespace tolv::zip::testing {

struct ToolResult {
  int status = -1;  // exit code, -1 when the tool did not exit normally
  std::string out;  // standard output
};

// Runs a shell command line and captures its standard output.
inline ToolResult RunTool(const std::string& command) {
  ToolResult r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[65'536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  if (st != -1 && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

// Quotes one word for the shell.
inline std::string ShellQuote(const std::string& s) { return base::ShellSingleQuote(s); }

// Runs a Python 3 program given as text with the arguments.
inline ToolResult Python(const std::string& program, const std::string& args = "") {
  return RunTool("python3 -c " + ShellQuote(program) + " " + args);
}

// A Python program that prints one line per entry of the archive named by
// argv[1]: name, compression type, date_time, extra length, flag bits, file
// size, then the CRC test result as the last line.
inline constexpr const char* kDescribeZip = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        print(i.filename, i.compress_type, '-'.join(map(str, i.date_time)), len(i.extra),
              i.flag_bits, i.file_size, sep='|')
    print('test', z.testzip())
)";

// A Python program that writes archives from pairs of arguments: a path,
// then the [name, data] pairs of its deflated entries as a JSON list; data
// may also be {"zeros": n}, n zero bytes.
inline constexpr const char* kWriteZip = R"(
import json, sys, zipfile
for path, entries in zip(sys.argv[1::2], sys.argv[2::2]):
    with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
        for name, data in json.loads(entries):
            if isinstance(data, dict):
                data = b'\0' * data['zeros']
            z.writestr(name, data)
)";

// Writes each archive (a path and its entries, a JSON list as kWriteZip
// reads it) with Python's zipfile, an independent writer, in one run of
// Python; true on success.
inline bool WriteWithPython(const std::vector<std::pair<std::string, std::string>>& archives) {
  std::string args;
  for (const auto& [path, entries] : archives) {
    args += ShellQuote(path) + " " + ShellQuote(entries) + " ";
  }
  return Python(kWriteZip, args + "2>/dev/null").status == 0;
}

inline bool WriteWithPython(const std::string& path, const std::string& entries) {
  return WriteWithPython({{path, entries}});
}

// A Python program that prints every entry of the archive argv[1] as one
// JSON list of [name, text] (the data decoded as UTF-8 with replacement).
inline constexpr const char* kDumpZip = R"(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    print(json.dumps([[i.filename, z.read(i).decode('utf-8', 'replace')] for i in z.infolist()]))
)";

// Every entry of an archive, in order, with its data; a read failure fails
// the test and gives what was read before it.
inline std::vector<std::pair<std::string, std::string>> ReadArchive(std::string_view bytes) {
  std::vector<std::pair<std::string, std::string>> out;
  auto r = Reader::FromMemory(bytes);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  if (!r) return out;
  for (;;) {
    Entry e;
    auto more = (*r)->Next(e);
    EXPECT_TRUE(more);
    if (!more || !*more) return out;
    auto data = (*r)->ReadAll(size_t{1} << 30);
    EXPECT_TRUE(data) << e.name;
    if (!data) return out;
    out.emplace_back(e.name, std::move(*data));
  }
}

inline std::vector<std::string> Names(const std::vector<std::pair<std::string, std::string>>& a) {
  std::vector<std::string> out;
  for (const auto& [name, data] : a) out.push_back(name);
  return out;
}

}  // namespace tolv::zip::testing
