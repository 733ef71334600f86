// Stands in for the helper tool in the process-runner tests.
// fake_tool <record file> <mode> [answer file]
// Writes its arguments, one per line, to the record file, then acts by mode:
//   answer  prints the answer file on standard output and a line on standard error
//   flood   prints a separator answer followed by 1 MiB on standard output, and 1 MiB on error
//   silent  prints nothing
//   fail    prints nothing and exits with 3
//   hang    never ends
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  {
    std::ofstream record(argv[1]);
    for (int i = 0; i < argc; ++i) record << argv[i] << "\n";
  }
  const std::string mode = argv[2];
  if (mode == "answer" && argc > 3) {
    std::ifstream answer(argv[3], std::ios::binary);
    std::ostringstream text;
    text << answer.rdbuf();
    std::cout << text.str() << std::flush;
    std::cerr << "fake tool note" << std::flush;
    return 0;
  }
  if (mode == "flood") {
    const std::string chunk(64 * 1024, 'x');
    std::cout << "0@KeyChainSeparator@";
    // Interleave so that either pipe filling up would stall a reader that waits on the other.
    for (int i = 0; i < 16; ++i) {
      std::cerr << chunk << std::flush;
      std::cout << chunk << std::flush;
    }
    return 0;
  }
  if (mode == "silent") return 0;
  if (mode == "fail") return 3;
  if (mode == "hang") {
    while (true) pause();
  }
  return 2;
}
