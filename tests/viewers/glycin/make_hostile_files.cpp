// Writes the crafted hostile files into DIR, as the tests and the worst-case measurement
// make them, for the runs through glycin in a release root (whose build has no benchmarks).
//   sv_make_hostile_files DIR
#include <cstdio>

#include "tests/support/hostile_files.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sv_make_hostile_files DIR\n");
    return 2;
  }
  sv::test::makeHostileFiles(argv[1]);
  return 0;
}
