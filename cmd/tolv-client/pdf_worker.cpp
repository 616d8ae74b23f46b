// tolv-pdf-worker: cleans one PDF document for tolv-client, which starts it
// from beside itself with the worker marker, the document as standard input
// and the output file as standard output. Nothing else runs it.
#include <cstdio>

#include "internal/files/metaclean/worker.h"

int main() {
  if (auto code = tolv::files::metaclean::RunWorkerIfRequested()) return *code;
  std::fputs("tolv-pdf-worker: started by tolv-client only\n", stderr);
  return 2;
}
