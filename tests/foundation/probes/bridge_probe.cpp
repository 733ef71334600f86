// The far end of a CommBridge channel, in a process of its own, for the channel tests.
//
//   bridge_probe echo   <context> <name> <timeout ms>   answers every packet with id + 100 and
//                                                        the same text; ends on packet 5
//   bridge_probe flood  <context> <name> <timeout ms> <count> <size>
//                                                        sends <count> packets of id 10 whose
//                                                        text is FloodText(i, size), then waits
//                                                        for packet 5
//   bridge_probe hello  <context> <name> <timeout ms>   sends packet 7 "hello", then stays silent
//   bridge_probe silent <context> <name> <timeout ms>   opens its end and stays silent
//   bridge_probe open   <context> <name> <timeout ms>   opens, closes and ends
//   bridge_probe plant  <name>                           makes the private folder of <name> and
//                                                        both of its FIFOs, and ends
//
// Exit status: 0 done; 100 + the result when initCommBridge failed; 20 the channel broke;
// 21 a write failed; 23 no packet 5 within a minute; 2 bad usage; 1 plant failed.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "CommBridge.h"

namespace {

using quenta::CBPacket;
using quenta::CommBridge;

constexpr int kLifetimeMs = 60000;

std::string FloodText(int index, size_t size) {
  std::string text = "packet " + std::to_string(index) + " ";
  text.resize(size, static_cast<char>('a' + index % 26));
  return text;
}

int Usage() {
  std::fprintf(stderr, "usage: bridge_probe echo|flood|hello|silent|open <context> <name> "
                       "<timeout ms> [<count> <size>] | plant <name>\n");
  return 2;
}

int Plant(const std::string& name) {
  if (CommBridge::prepareChannelFolder(name) != 0) return 1;
  for (const char* suffix : {"_IN", "_OUT"}) {
    if (mkfifo(("/tmp/" + name + suffix).c_str(), 0600) != 0) return 1;
  }
  return 0;
}

// Waits for packet 5; false when the channel broke or the minute ran out.
int WaitForEnd(CommBridge& bridge, bool echo) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kLifetimeMs);
  while (std::chrono::steady_clock::now() < deadline) {
    CBPacket packet;
    const int32_t result = bridge.readPacket(packet);
    if (result == 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (result != 0 || packet.packetId == quenta::CB_PktID_Error) return 20;
    if (packet.packetId == 5) return 0;
    if (echo) {
      CBPacket answer;
      answer.packetId = packet.packetId + 100;
      answer.data = packet.data;
      if (bridge.writePacket(answer) != 0) return 21;
    }
  }
  return 23;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string mode = argv[1];
  if (mode == "plant") return Plant(argv[2]);
  if (argc < 5) return Usage();
  const int32_t context = static_cast<int32_t>(std::strtol(argv[2], nullptr, 10));
  const std::string name = argv[3];
  const uint32_t timeoutMs = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));

  CommBridge bridge;
  const int32_t opened = bridge.initCommBridge(context, name, true, timeoutMs, nullptr, nullptr);
  if (opened != 0) return 100 + opened;

  int status = 0;
  if (mode == "echo") {
    status = WaitForEnd(bridge, true);
  } else if (mode == "flood") {
    if (argc < 7) return Usage();
    const int count = std::atoi(argv[5]);
    const size_t size = static_cast<size_t>(std::atol(argv[6]));
    bool allSent = true;
    for (int i = 0; i < count; ++i) {
      CBPacket packet;
      packet.packetId = 10;
      packet.data = FloodText(i, size);
      if (bridge.writePacket(packet) != 0) allSent = false;
    }
    status = WaitForEnd(bridge, false);
    if (status == 0 && !allSent) status = 21;
  } else if (mode == "hello" || mode == "silent") {
    if (mode == "hello") {
      CBPacket packet;
      packet.packetId = 7;
      packet.data = "hello";
      if (bridge.writePacket(packet) != 0) status = 21;
    }
    // Silent until killed (or the test forgot it).
    std::this_thread::sleep_for(std::chrono::milliseconds(kLifetimeMs));
  } else if (mode != "open") {
    bridge.closeBridge();
    return Usage();
  }
  bridge.closeBridge();
  return status;
}
