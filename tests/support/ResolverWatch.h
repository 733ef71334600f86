#pragma once

#include <functional>
#include <string>

namespace velmora_test {

// What a body did in a network of its own, and how many name look-ups left the process.
struct ResolverWatch {
  std::string output;  // the body's text
  int queries = 0;     // DNS queries that reached the resolver
};

// Runs body in a child process with a network of its own (loopback only) and mounts of its own
// in which /etc/resolv.conf names a listener on 127.0.0.1 that counts each query and answers
// none (one try of one second), and the hosts database is "files dns". Nothing leaves the
// machine; the machine's files and network stay as they are. The body runs in the child: it
// reports through its text, never through gtest. False with why when the machine allows no such
// namespaces (they need root) or the child does not end within boundMs.
bool WatchResolver(const std::function<std::string()>& body, ResolverWatch* watch,
                   std::string* why, int boundMs = 60000);

}  // namespace velmora_test
