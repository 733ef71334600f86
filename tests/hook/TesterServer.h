#pragma once

// The automation hook's socket server: one JSON request per line, one JSON answer per line.
// Requests run scripts in the registered views; nothing a client sends can bring the host down.

#include <json/value.h>
#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>

class HtmlView;

class TesterServer {
 public:
  TesterServer() = default;
  ~TesterServer();
  TesterServer(const TesterServer&) = delete;
  TesterServer& operator=(const TesterServer&) = delete;

  // Makes the socket at the path (mode 0600, never reachable by others meanwhile) and serves it
  // on a thread of its own. An existing path is refused unless it is a dead socket of ours.
  bool start(const std::string& path, std::string* error);
  // Closes every connection, joins the thread and removes the socket. A request in progress
  // finishes first, so this is called when no window task it waits for can be pending.
  void stop();

  // A null view removes the name.
  void registerView(const std::string& name, HtmlView* view);

 private:
  void serve();
  // The answer to one request line, without its line end.
  std::string answer(const std::string& line);
  HtmlView* findView(const std::string& name);
  // The script's result as a JSON value; false with the reason when it did not run.
  bool runScript(HtmlView* view, const std::string& script, int frame, Json::Value* value,
                 std::string* error);

  std::mutex viewsMutex_;
  std::map<std::string, HtmlView*> views_;
  std::string path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  std::thread thread_;
};
