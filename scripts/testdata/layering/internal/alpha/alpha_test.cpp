/*
 * Exits with Alpha plus Decode, 4 + 1 = 5.
 */
#include "internal/alpha/alpha.h"

#include "internal/json/codec.h"

int main() { return Alpha() + Decode(); }
