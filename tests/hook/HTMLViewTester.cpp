// The automation hook: the installer loads it only when its settings allow, hands it (argc,
// argv), the names of its views with their handles, and a last call when it ends. Given
// --testerSocket=<path>, it serves that socket for the page driver of the tests; the socket's
// folder must be writable by the installer's user, who alone (and root) may connect.

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "TesterServer.h"

class HtmlView;

namespace {

constexpr char kSocketOption[] = "--testerSocket=";

std::mutex gMutex;
TesterServer* gServer = nullptr;

// The host's log is not ours to reach: problems go to standard error.
void Complain(const std::string& text) {
  std::fprintf(stderr, "HTMLViewTester: %s\n", text.c_str());
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void initializeTester(int argc, char** argv) {
  try {
    std::string path;
    for (int i = 1; argv != nullptr && i < argc; ++i) {
      if (argv[i] != nullptr &&
          std::strncmp(argv[i], kSocketOption, sizeof(kSocketOption) - 1) == 0) {
        path = argv[i] + sizeof(kSocketOption) - 1;
      }
    }
    if (path.empty()) return;
    std::lock_guard<std::mutex> lock(gMutex);
    if (gServer != nullptr) return;
    auto server = std::make_unique<TesterServer>();
    std::string error;
    if (!server->start(path, &error)) {
      Complain(error);
      return;
    }
    gServer = server.release();
  } catch (const std::exception& e) {
    Complain(e.what());
  }
}

__attribute__((visibility("default"))) void registerHTMLView(const char* name, HtmlView* view) {
  if (name == nullptr) return;
  try {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gServer != nullptr) gServer->registerView(name, view);
  } catch (const std::exception& e) {
    Complain(e.what());
  }
}

__attribute__((visibility("default"))) void finalizeTester() {
  TesterServer* server = nullptr;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    server = gServer;
    gServer = nullptr;
  }
  delete server;  // stops serving and removes the socket
}

}  // extern "C"
