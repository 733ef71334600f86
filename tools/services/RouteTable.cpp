/*
 * Picks the answer for each request under one mutex: scripted routes are tried in list order, then
 * the built-in endpoints. Find copies the reply or handler out, so the caller sends or runs it
 * after the lock is released and a slow answer does not hold up the table. Each scripted route
 * carries a count of the requests it took, which selects its next reply.
 */
#include "RouteTable.h"

#include <utility>

namespace services {

void RouteTable::AddBuiltin(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> guard(lock_);
  builtins_.push_back(BuiltinRoute{method, path, std::move(handler)});
}

// Starts afresh: reply counts return to zero, and a script without proxy settings switches the
// proxy check off.
void RouteTable::SetScript(Script script) {
  std::lock_guard<std::mutex> guard(lock_);
  scripted_.clear();
  for (Route& route : script.routes) scripted_.push_back(ScriptedRoute{std::move(route), 0});
  proxy_ = script.proxy;
  rejectionsLeft_ = script.proxy.enabled ? script.proxy.rejectCount : 0;
}

void RouteTable::AddRoutes(const std::vector<Route>& routes) {
  std::lock_guard<std::mutex> guard(lock_);
  for (const Route& route : routes) {
    bool replaced = false;
    // A replacement keeps its place in the list, so which route wins first does not change, and
    // its replies start again from the first.
    for (ScriptedRoute& existing : scripted_) {
      if (existing.route.path == route.path && existing.route.method == route.method &&
          existing.route.host == route.host && existing.route.query == route.query &&
          existing.route.requestHeaders == route.requestHeaders &&
          existing.route.form == route.form) {
        existing = ScriptedRoute{route, 0};
        replaced = true;
      }
    }
    if (!replaced) scripted_.push_back(ScriptedRoute{route, 0});
  }
}

bool RouteTable::PathMatches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*') {
    return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  }
  return pattern == path;
}

bool RouteTable::QueryMatches(const Route& route, const httplib::Params& query) {
  for (const auto& wanted : route.query) {
    // A parameter may be repeated in the request; one occurrence with the wanted value is enough.
    const auto range = query.equal_range(wanted.first);
    bool present = false;
    for (auto it = range.first; it != range.second && !present; ++it)
      present = it->second == wanted.second;
    if (!present) return false;
  }
  return true;
}

bool RouteTable::HeadersMatch(const Route& route, const httplib::Headers& headers) {
  for (const auto& wanted : route.requestHeaders) {
    const auto range = headers.equal_range(wanted.first);
    bool present = false;
    for (auto it = range.first; it != range.second && !present; ++it)
      present = it->second == wanted.second;
    if (!present) return false;
  }
  return true;
}

bool RouteTable::FormMatches(const Route& route, const FormFields& form) {
  for (const auto& wanted : route.form) {
    bool present = false;
    for (const auto& field : form) present = present || field == wanted;
    if (!present) return false;
  }
  return true;
}

RouteTable::Match RouteTable::Find(const std::string& method, const std::string& path,
                                   const std::string& host, const httplib::Params& query,
                                   const httplib::Headers& headers, Reply* reply,
                                   Handler* handler, const FormFields& form) {
  std::lock_guard<std::mutex> guard(lock_);
  for (ScriptedRoute& entry : scripted_) {
    const Route& route = entry.route;
    if (!route.method.empty() && route.method != method) continue;
    if (!route.host.empty() && route.host != host) continue;
    if (!PathMatches(route.path, path)) continue;
    if (!QueryMatches(route, query)) continue;
    if (!HeadersMatch(route, headers)) continue;
    if (!FormMatches(route, form)) continue;
    // Needs at least one reply, which ParseRoute ensures. With two replies, served counts 0, 1, 2
    // give indexes 0, 1, 1.
    size_t index = std::min(entry.served, route.replies.size() - 1);
    // Counted before the built-in check, so a turn left to the built-in endpoint also moves the
    // route on.
    ++entry.served;
    // This turn is the built-in endpoint's.
    if (route.replies[index].builtin) break;
    *reply = route.replies[index];
    return Match::Scripted;
  }
  for (const BuiltinRoute& builtin : builtins_) {
    if (!builtin.method.empty() && builtin.method != method) continue;
    if (!PathMatches(builtin.path, path)) continue;
    *handler = builtin.handler;
    return Match::Builtin;
  }
  // Neither reply nor handler has been written here.
  return Match::None;
}

ProxyAuth RouteTable::proxyAuth() const {
  std::lock_guard<std::mutex> guard(lock_);
  return proxy_;
}

// Testing and counting share one lock, so two requests cannot both take the last rejection.
// CheckProxyCredentials asks only once the credentials match; wrong ones use up no rejection.
bool RouteTable::TakeProxyRejection() {
  std::lock_guard<std::mutex> guard(lock_);
  if (rejectionsLeft_ <= 0) return false;
  --rejectionsLeft_;
  return true;
}

}  // namespace services
