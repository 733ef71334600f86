#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestHelpers.h"
#include "platform/UniqueFd.h"

namespace velmora_test {

// What a body did in a network of its own, and which name look-ups left the process.
struct ResolverWatch {
  std::string output;               // the body's text
  int queries = 0;                  // DNS queries that reached the resolver
  std::vector<std::string> names;   // the name each of them asked for, in order
};

// Runs body in a child process with a network of its own (loopback, with one more address on it
// and a default route through it, so that resolvers take the network to be up) and mounts of its own
// in which /etc/resolv.conf names a listener on 127.0.0.1 that counts each query and answers
// none (one try of one second), and the hosts database is "files dns". Nothing leaves the
// machine; the machine's files and network stay as they are. The body runs in the child: it
// reports through its text, never through gtest. False with why when the machine allows no such
// namespaces (they need root) or the child does not end within boundMs.
bool WatchResolver(const std::function<std::string()>& body, ResolverWatch* watch,
                   std::string* why, int boundMs = 60000);

// The same network and mounts for the calling thread and for every thread and process it starts
// from then on: a whole road runs in them, its servers on loopback beside it, with gtest as
// usual. The recorder writes down the name of each query as it comes and answers none. When it
// goes, the thread is back in the namespaces it had.
class ResolverRecorder {
 public:
  ResolverRecorder() = default;
  ~ResolverRecorder();
  ResolverRecorder(const ResolverRecorder&) = delete;
  ResolverRecorder& operator=(const ResolverRecorder&) = delete;

  // False with why when the machine allows no such namespaces (they need root).
  bool Start(std::string* why);
  // Every name asked for so far, in order.
  std::vector<std::string> Names() const;
  // Whether a look-up made here reaches the recorder (a name of the "test" domain, looked up
  // once through the C library): a road's silence means something only then. A road with web
  // views needs a look-up of a web view's heard as well (ControlName, Heard): WebKit asks its
  // resolver in its own way.
  bool HearsLookUps();
  // A name of the "test" domain nobody has asked for yet.
  std::string ControlName();
  // Whether name is among those asked for, waiting up to waitMs for it.
  bool Heard(const std::string& name, int waitMs = 5000) const;

 private:
  void Record();
  void Note(const std::string& name);

  TempDir files_{"resolver-recorder"};
  platform::UniqueFd ownNet_;
  platform::UniqueFd ownMounts_;
  platform::UniqueFd udp_;
  platform::UniqueFd tcp_;
  platform::UniqueFd stopRead_;
  platform::UniqueFd stopWrite_;
  std::thread recorder_;
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
  int controls_ = 0;
};

// The names under the reserved domain "invalid" among those given.
std::vector<std::string> ReservedNames(const std::vector<std::string>& names);

}  // namespace velmora_test
