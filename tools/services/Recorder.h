#pragma once

#include <httplib.h>
#include <json/value.h>

#include <mutex>
#include <string>

namespace services {

// Writes one JSON line per request received to the record file:
// {"seq", "receivedMs" (wall clock), "method", "target", "path", "query", "host", "proxyForm",
// "tls", "headers": {name: value}, "bodySize", "body" (when the body is printable text), "form"
// (for a form body: its decoded fields in order, each a [name, value] pair), "headerLines" (from
// a HeaderLineServer: the header lines as sent, each a [name, value] pair)}. Credentials in
// headers are recorded as sent: tests check what was forwarded. Without a file nothing is written.
class Recorder {
 public:
  Recorder() = default;
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Creates the file, or appends to it. False with errno set when it cannot be opened.
  bool Open(const std::string& path);

  void Record(const httplib::Request& request, const std::string& path, const std::string& host,
              bool proxyForm, bool tls);

  // Writes line as one JSON line, with the next "seq" added.
  void Write(Json::Value line);

 private:
  std::mutex lock_;
  int fd_ = -1;
  long sequence_ = 0;
};

}  // namespace services
