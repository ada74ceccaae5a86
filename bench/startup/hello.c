/* The baseline: the cheapest process that prints a line. */
#include <stdio.h>

int main(void) {
  puts("hello");
  return 0;
}
