#pragma once

#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "FormFields.h"
#include "Script.h"

namespace services {

// What the service answers, by method, path and host. Scripted routes (from the script file or
// the control endpoint) come first; built-in endpoints, which stand for the real services,
// answer what no scripted route takes.
class RouteTable {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // A built-in endpoint. An empty method matches any; a path ending in "*" matches below it.
  void AddBuiltin(const std::string& method, const std::string& path, Handler handler);

  // Replaces every scripted route and the proxy settings.
  void SetScript(Script script);
  // Adds routes, replacing those with the same path, method, host and query filter.
  void AddRoutes(const std::vector<Route>& routes);

  enum class Match { Scripted, Builtin, None };
  // The scripted reply due for this request (the route's next one), or the built-in handler.
  // query holds the request's decoded query parameters, headers its headers, form the fields
  // of a form body.
  Match Find(const std::string& method, const std::string& path, const std::string& host,
             const httplib::Params& query, const httplib::Headers& headers, Reply* reply,
             Handler* handler, const FormFields& form = {});

  // Proxy credentials in force; enabled false when none are required.
  ProxyAuth proxyAuth() const;
  // True while the scripted extra 407 answers last; counts one down.
  bool TakeProxyRejection();

 private:
  struct ScriptedRoute {
    Route route;
    size_t served = 0;
  };
  struct BuiltinRoute {
    std::string method;
    std::string path;
    Handler handler;
  };

  static bool PathMatches(const std::string& pattern, const std::string& path);
  static bool QueryMatches(const Route& route, const httplib::Params& query);
  static bool HeadersMatch(const Route& route, const httplib::Headers& headers);
  static bool FormMatches(const Route& route, const FormFields& form);

  mutable std::mutex lock_;
  std::vector<ScriptedRoute> scripted_;
  std::vector<BuiltinRoute> builtins_;
  ProxyAuth proxy_;
  int rejectionsLeft_ = 0;
};

}  // namespace services
