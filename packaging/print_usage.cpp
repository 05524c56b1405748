// Prints the option listing that `lumivar -help` prints, for the manual page, without starting
// the program (which opens its database before it reads the command line).
#include <iostream>

#include "app/options.h"

int main() {
  std::cout << lumivar::usage_text();
  return 0;
}
