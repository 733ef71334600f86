// What dle-get prints: a caller reads its last line as the result.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ServiceProcess.h"
#include "TestHelpers.h"

namespace {

std::string LastLine(const std::string& output) {
  std::istringstream lines(output);
  std::string line, last;
  while (std::getline(lines, line))
    if (!line.empty()) last = line;
  return last;
}

// The engine may still report progress after the file is published; none of it may follow the
// result. Forty runs show a late line nearly always when the tool lets it through.
TEST(DleGetOutputTest, TheResultLineIsAlwaysLast) {
  velmora_test::TempDir folder("dle-get-output");
  const std::string work = folder.path();
  velmora_test::MakeFolders(work + "/served");
  {
    std::ofstream file(work + "/served/f.bin", std::ios::binary);
    file << std::string(5000000, 'v');
    ASSERT_TRUE(file.good());
  }
  velmora_test::ServiceProcess server;
  std::string error;
  ASSERT_TRUE(server.Start(VELMORA_FILESERVER_PATH,
                           {"--root", work + "/served", "--exit-on-stdin-eof"}, &error))
      << error;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/f.bin";
  for (int i = 0; i < 40; ++i) {
    const std::string out = work + "/out" + std::to_string(i);
    velmora_test::MakeFolders(out);
    const velmora_test::BoundedRun run = velmora_test::RunProgramWithin(
        DLE_GET_PATH, {"--root", work + "/root" + std::to_string(i), url, out}, 60000);
    ASSERT_TRUE(run.exited && run.status == 0) << run.output;
    ASSERT_EQ(LastLine(run.output).rfind("done " + out + "/f.bin 5000000 ", 0), 0u)
        << "run " << i << ":\n" << run.output;
  }
}

}  // namespace
