/*
 * Keeps a mount namespace alive with a cat process started through unshare, and mounts a tmpfs in
 * it through nsenter. Start must succeed before Resize, Inside or View are used, since they all go
 * by holder_, the pid of that process. Stop ends it by closing its input, and the destructor calls
 * Stop.
 */
#include "TmpfsNamespaceSupport.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "TestHelpers.h"
#include "platform/Process.h"

namespace fault_process {

namespace {

constexpr const char* kUnshare = "/usr/bin/unshare";
constexpr const char* kNsenter = "/usr/bin/nsenter";
constexpr const char* kMount = "/usr/bin/mount";
constexpr const char* kCat = "/usr/bin/cat";

std::string MountNamespaceOf(const std::string& pid) {
  char link[256];
  const std::string path = "/proc/" + pid + "/ns/mnt";
  // readlink adds no closing zero, so the length comes from n. Two processes share a namespace
  // when their link texts are equal; a failed read gives an empty string.
  const ssize_t n = readlink(path.c_str(), link, sizeof(link) - 1);
  return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

}  // namespace

TmpfsNamespace::~TmpfsNamespace() { Stop(); }

bool TmpfsNamespace::Start(const std::string& folder, uint64_t bytes, std::string* error) {
  Stop();
  folder_ = folder;
  // cat holds the namespace until its input ends, also when this process dies.
  platform::SpawnRequest request;
  request.path = kUnshare;
  // unshare replaces itself with cat, so the child's pid is the holder's. Private propagation
  // keeps the mount from spreading to the namespace it was split from.
  request.arguments = {"--mount", "--propagation", "private", "--", kCat};
  platform::PipedChild child;
  int spawnError = 0;
  if (!platform::SpawnPiped(request, &child, &spawnError)) {
    *error = "cannot start unshare: " + std::to_string(spawnError);
    return false;
  }
  holder_ = child.pid;
  input_ = child.input;
  output_ = child.output;
  // Mounting before the new namespace exists would mount here: wait until the holder is in it.
  const std::string ours = MountNamespaceOf("self");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string theirs;
  while (std::chrono::steady_clock::now() < deadline) {
    theirs = MountNamespaceOf(std::to_string(holder_));
    if (!theirs.empty() && theirs != ours) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (theirs.empty() || theirs == ours) {
    *error = "the holder has no mount namespace of its own";
    Stop();
    return false;
  }
  // When the mount fails the holder keeps running until Stop or the destructor ends it.
  return Mount("size=" + std::to_string(bytes) + ",mode=0755", error);
}

bool TmpfsNamespace::Resize(uint64_t bytes, std::string* error) {
  return Mount("remount,size=" + std::to_string(bytes), error);
}

bool TmpfsNamespace::Mount(const std::string& options, std::string* error) {
  const velmora_test::BoundedRun run = velmora_test::RunProgramWithin(
      kNsenter, Inside(kMount, {"-t", "tmpfs", "-o", options, "tmpfs", folder_}), 10000);
  if (run.exited && run.status == 0) return true;
  *error = "mount -o " + options + ": " + run.output;
  return false;
}

std::string TmpfsNamespace::launcher() const { return kNsenter; }

std::vector<std::string> TmpfsNamespace::Inside(const std::string& program,
                                                const std::vector<std::string>& arguments) const {
  // The "--" ends nsenter's own options, so arguments such as "--kind" reach the program.
  std::vector<std::string> all = {"--target", std::to_string(holder_), "--mount", "--", program};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return all;
}

std::string TmpfsNamespace::View() const {
  // The root link shows the holder's mounts, so it works only while the holder lives. The plain
  // path would show this process the folder underneath the tmpfs.
  return "/proc/" + std::to_string(holder_) + "/root" + folder_;
}

void TmpfsNamespace::Stop() {
  if (holder_ <= 0) return;
  close(input_);
  platform::SpawnResult ended;
  // cat normally exits at the end of its input; if it has not within 5 seconds it is killed, and
  // the second wait reaps it.
  if (platform::WaitForChildFor(holder_, 5000, &ended) != platform::WaitOutcome::Ended) {
    kill(holder_, SIGKILL);
    platform::WaitForChildFor(holder_, 5000, &ended);
  }
  close(output_);
  holder_ = -1;
  input_ = output_ = -1;
}

}  // namespace fault_process
