// The child of the crash trial: arcfile_child <folder> <report fd>.
#include <cstdlib>

#include "crashtrial.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  ModMain();
  return crashtrial::ChildLoop(argv[1], std::atoi(argv[2]));
}
