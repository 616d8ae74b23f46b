#include "internal/workbench/server.h"

int main() { return Serve(); }
