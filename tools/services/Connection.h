#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

// The raw connection under a request: cpp-httplib gives its handlers no socket, so the socket
// is found by its addresses. Used to drop a connection without an answer and to tunnel CONNECT.
namespace services {

// Ends waits and tunnels when the service stops.
class Stopper {
 public:
  void Stop();
  bool stopping() const { return stopping_.load(); }
  // Waits up to milliseconds; true when the service is stopping.
  bool WaitFor(int milliseconds);

 private:
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  std::condition_variable changed_;
};

// The descriptor of the request's TCP connection, or -1.
int FindConnectionSocket(const httplib::Request& request);

// Closes the request's connection in both directions: the client reads end of file.
bool DropConnection(const httplib::Request& request);

// Answers CONNECT with 200 and relays bytes between the client and host:port until either side
// closes or the service stops; then closes the client's connection. False when the connection
// or the target cannot be reached (nothing was answered then).
bool Tunnel(const httplib::Request& request, const std::string& host, int port, Stopper& stopper);

}  // namespace services
