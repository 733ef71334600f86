// Holds a machine-wide lock for the lock tests, in a process of its own.
//
//   lock_probe [--at <ns>] mutex <key id>
//   lock_probe [--at <ns>] semaphore <key id> <initial value> <where> <name> <lock index>
//
// With --at it first spins until CLOCK_MONOTONIC reaches <ns> nanoseconds, so that a test can let
// several probes go at the same instant (the clock is the same in every process). It then tries
// the lock and prints "locked", "busy" or (semaphore not open) "failed".
// Afterwards each line on stdin is a command: "unlock" (prints "unlocked" or "unlock-failed")
// or "trylock" (prints as above). It ends when stdin closes, or when killed.

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "Semaphore.h"
#include "SystemLevelMutex.h"

namespace {

int32_t Number(const char* text) { return static_cast<int32_t>(std::strtol(text, nullptr, 0)); }

int64_t MonotonicNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool ReadLine(std::string* line) {
  line->clear();
  int c;
  while ((c = std::getchar()) != EOF) {
    if (c == '\n') return true;
    line->push_back(static_cast<char>(c));
  }
  return !line->empty();
}

void Say(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

int Usage() {
  std::fprintf(stderr, "usage: lock_probe [--at <ns>] mutex <key id>\n"
                       "       lock_probe [--at <ns>] semaphore <key id> <initial value> <where> "
                       "<name> <lock index>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int next = 1;
  int64_t startAt = 0;
  if (next + 1 < argc && std::strcmp(argv[next], "--at") == 0) {
    startAt = std::strtoll(argv[next + 1], nullptr, 10);
    next += 2;
  }
  if (next >= argc) return Usage();
  std::string kind = argv[next++];

  std::unique_ptr<QuentaUtils::SystemLevelMutex> mutex;
  std::unique_ptr<quenta::Semaphore> semaphore;
  std::string line;
  while (MonotonicNs() < startAt) {
  }

  if (kind == "mutex" && argc - next == 1) {
    mutex = std::make_unique<QuentaUtils::SystemLevelMutex>(Number(argv[next]));
  } else if (kind == "semaphore" && argc - next == 5) {
    semaphore = std::make_unique<quenta::Semaphore>(Number(argv[next]), Number(argv[next + 1]),
                                                    Number(argv[next + 2]), argv[next + 3],
                                                    Number(argv[next + 4]));
  } else {
    return Usage();
  }

  auto tryLock = [&]() {
    if (mutex) {
      Say(mutex->TryLock() ? "locked" : "busy");
    } else if (semaphore->GetSetId() == -1 && !semaphore->Open()) {
      Say("failed");
    } else {
      Say(semaphore->TryLock() ? "locked" : "busy");
    }
  };
  tryLock();

  while (ReadLine(&line)) {
    if (line == "unlock") {
      bool ok = mutex ? mutex->Unlock() : semaphore->Unlock();
      Say(ok ? "unlocked" : "unlock-failed");
    } else if (line == "trylock") {
      tryLock();
    }
  }
  return 0;
}
