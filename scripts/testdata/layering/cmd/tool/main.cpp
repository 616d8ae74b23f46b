/*
 * Exits with the value of Serve, which works out to 5.
 */
#include "internal/service/workbench/server.h"

int main() { return Serve(); }
