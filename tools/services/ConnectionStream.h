#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include <string>

namespace services {

// One accepted connection as cpp-httplib reads and writes it, over TLS when ssl is given. Every
// wait is bounded by the time-out. While keeping, the bytes handed to the reader are kept, so
// that the request's head can be seen as it came.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(int fd, SSL* ssl, int timeoutMs);

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

  // True when a byte can be read within the milliseconds.
  bool WaitReadable(int milliseconds) const;

  void StartKeeping();
  void StopKeeping();
  const std::string& Kept() const { return kept_; }

 private:
  int fd_;
  SSL* ssl_;
  int timeoutMs_;
  char buffer_[4096];
  size_t offset_ = 0;
  size_t size_ = 0;
  bool keeping_ = false;
  std::string kept_;
};

}  // namespace services
