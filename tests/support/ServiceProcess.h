#pragma once

#include <sys/types.h>

#include <json/value.h>

#include <string>
#include <utility>
#include <vector>

namespace velmora_test {

// A server program run by a test: started with its standard input and output connected to the
// test, it reports "PORT <n>" as its first output line. Stopped at destruction at the latest
// (SIGTERM, a bounded wait, then SIGKILL). The program's standard input stays open while the
// object lives, so a program that ends at the end of its input also ends with a crashed test.
class ServiceProcess {
 public:
  ServiceProcess() = default;
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Starts program (absolute path) with the arguments, with an empty environment, and waits up
  // to startTimeoutMs for the port line. False with a message (and nothing left running) when
  // it does not start or report in time. The bound only catches a program that hangs: a
  // sanitized stand-in reading large scripted bodies on a loaded machine takes seconds.
  bool Start(const std::string& program, const std::vector<std::string>& arguments,
             std::string* error, int startTimeoutMs = 30000);

  // As Start, for a program that reports "READY" instead of a port.
  bool StartReady(const std::string& program, const std::vector<std::string>& arguments,
                  std::string* error, int startTimeoutMs = 30000);

  // SIGTERM, up to stopTimeoutMs for the program to end, then SIGKILL and a final wait. The
  // exit status is kept for ExitStatus. Nothing happens when nothing runs.
  void Stop(int stopTimeoutMs = 3000);

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  // Status of the last stopped program: its exit status, or 128 + signal.
  int exitStatus() const { return exitStatus_; }

 private:
  bool Launch(const std::string& program, const std::vector<std::string>& arguments,
              int startTimeoutMs, std::string* line, std::string* error);
  void CloseDescriptors();

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int port_ = 0;
  int exitStatus_ = -1;
};

// The requests the stand-in recorded (--record): one JSON object a line, in order.
std::vector<Json::Value> ReadRecords(const std::string& path);

// A record's header lines as they came (a stand-in started with --header-lines), in order.
std::vector<std::pair<std::string, std::string>> HeaderLines(const Json::Value& record);
// The names of those among them whose name is one of names (compared without regard to case),
// in the order they came.
std::vector<std::string> HeaderNamesAmong(const Json::Value& record,
                                          const std::vector<std::string>& names);

}  // namespace velmora_test
