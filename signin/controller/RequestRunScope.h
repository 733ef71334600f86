#pragma once

namespace zorvo {
namespace tolvcontroller {

class Request;

// Marks the calling thread as a run of the request while it lives, so that code on that thread
// can tell that it must not wait for the run it is part of.
class RequestRunScope {
 public:
  explicit RequestRunScope(const Request* request);
  ~RequestRunScope();
  RequestRunScope(const RequestRunScope&) = delete;
  RequestRunScope& operator=(const RequestRunScope&) = delete;

  static bool IsInside(const Request* request);

 private:
  const Request* previous_;
};

}  // namespace tolvcontroller
}  // namespace zorvo
