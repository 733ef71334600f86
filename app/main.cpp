#include <cstdio>

#include "CommandLineParser.h"

// Entry of the bundle's executable. The run modes are not wired yet: it reads its options and
// reports that no install workflow is present.
int main(int argc, char** argv) {
  std::printf("Starting installer...\n");
  quenta::CommandLineParser parser;
  parser.ParseCommandLine(argc, argv);
  std::printf("No install workflow is available in this build.\n");
  return 0;
}
