#pragma once

// A small file system on a folder, seen by the processes of a mount namespace of their own only:
// a full disk for a download without touching the machine's disks. Needs root.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace fault_process {

class TmpfsNamespace {
 public:
  TmpfsNamespace() = default;
  ~TmpfsNamespace();
  TmpfsNamespace(const TmpfsNamespace&) = delete;
  TmpfsNamespace& operator=(const TmpfsNamespace&) = delete;

  // A holding process in a new mount namespace (private propagation) and a tmpfs of the size
  // (mode 0755) on the folder, which must exist.
  bool Start(const std::string& folder, uint64_t bytes, std::string* error);
  // The tmpfs's new size; what it holds stays.
  bool Resize(uint64_t bytes, std::string* error);
  // The program and arguments that run a program inside the namespace.
  std::string launcher() const;
  std::vector<std::string> Inside(const std::string& program,
                                  const std::vector<std::string>& arguments) const;
  pid_t holder() const { return holder_; }
  // The folder as this process reaches it.
  std::string View() const;
  // Ends the holding process: the tmpfs goes with the namespace.
  void Stop();

 private:
  bool Mount(const std::string& options, std::string* error);

  std::string folder_;
  pid_t holder_ = -1;
  int input_ = -1;
  int output_ = -1;
};

}  // namespace fault_process
