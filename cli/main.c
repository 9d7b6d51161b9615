/* vorn: the host program. Runs the interactive loop, or a file with arguments. */
#include <stdio.h>

#include "vorn.h"

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  fprintf(stderr, "vorn: not yet: the interpreter is still being built\n");
  return 2;
}
