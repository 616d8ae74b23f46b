// quillbox: the desktop shell.
#include <cstdio>

int main() { return 1; }
