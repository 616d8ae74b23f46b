// The reference of bench/vm/config.sh: reads and parses each file named on
// the command line with libfyaml alone and prints the time the loop took.
#include <libfyaml.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 1; i < argc; ++i) {
    struct fy_document* doc = fy_document_build_from_file(nullptr, argv[i]);
    if (doc == nullptr) {
      std::fprintf(stderr, "cannot parse %s\n", argv[i]);
      return 1;
    }
    fy_document_destroy(doc);
  }
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d files in %f ms\n", argc - 1, ms);
  return 0;
}
