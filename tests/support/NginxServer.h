#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace velmora_test {

// nginx run by a test on 127.0.0.1, never the machine's own configuration or service: a
// configuration written into a private temporary folder (pid, lock, logs and temporary files all
// inside it), a plain http and a TLS server on free ports serving one folder, and an access log
// of "$request "$http_range" $status $body_bytes_sent" a line. The TLS certificate is a TlsPki()
// identity, so clients trust it through the platform setting caFile. Stopped at destruction at
// the latest: SIGTERM, a bounded wait, then SIGKILL to its whole process group.
class NginxServer {
 public:
  static constexpr const char* kBinary = "/usr/sbin/nginx";

  // The binary is installed (scripts/setup.sh installs it); tests that need it skip otherwise,
  // with MissingMessage() as their reason.
  static bool Available();
  static std::string MissingMessage();

  NginxServer() = default;
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // Serves root (an absolute folder) with the TlsPki() identity named certificate, and waits up
  // to startTimeoutMs until it answers. False with a message (nothing left running) otherwise.
  bool Start(const std::string& root, std::string* error,
             const std::string& certificate = "server", int startTimeoutMs = 10000);

  // Nothing happens when nothing runs. The folder and its logs stay until destruction.
  void Stop(int stopTimeoutMs = 5000);

  bool running() const { return pid_ > 0; }
  // The master process; its workers share its process group.
  pid_t pid() const { return pid_; }
  int httpPort() const { return httpPort_; }
  int httpsPort() const { return httpsPort_; }
  // http://127.0.0.1:<port><path> and https://<host>:<port><path>.
  std::string HttpUrl(const std::string& path) const;
  std::string HttpsUrl(const std::string& path, const std::string& host = "127.0.0.1") const;

  // The access log's lines once it holds at least atLeast of them (nginx writes a line after the
  // reply went out), or what it holds after timeoutMs.
  std::vector<std::string> AccessLog(size_t atLeast = 0, int timeoutMs = 5000) const;
  const std::string& folder() const { return folder_; }

 private:
  enum class Launch { Ready, PortTaken, Failed };
  Launch LaunchOnce(const std::string& root, const std::string& certificate, int timeoutMs,
                    std::string* error);
  bool WriteConfig(const std::string& root, const std::string& certificate, std::string* error);
  bool Spawn(std::string* error);
  std::string StartupLog() const;

  std::string folder_;
  pid_t pid_ = -1;
  int httpPort_ = 0;
  int httpsPort_ = 0;
};

}  // namespace velmora_test

// Skips the running test when nginx is not installed.
#define VELMORA_NGINX_OR_SKIP()                    \
  if (!velmora_test::NginxServer::Available())     \
  GTEST_SKIP() << velmora_test::NginxServer::MissingMessage()
