/*
 * Turns the JSON script into Route, Reply and ProxyAuth values, checking shapes as it goes.
 * LoadScriptFile reads the file and hands its text to ParseScript, which calls ParseRoute per
 * route, which in turn calls ParseReply per reply. The first problem ends the parse: the message
 * goes into *error, false is returned up the chain, and outer levels put the route path or file
 * name in front of it.
 */
#include "Script.h"

#include <json/json.h>

#include <fstream>
#include <sstream>
#include <utility>

#include "platform/JsonReader.h"

namespace services {

namespace {

// Read straight into a string of the file's size: scripted bodies run to tens of MiB, and
// every extra copy of one costs a sanitized stand-in seconds of page faults at start.
bool ReadFile(const std::string& path, std::string* content) {
  // Opened at the end, so tellg() gives the size before anything is read.
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) return false;
  const std::streamoff size = file.tellg();
  if (size < 0) return false;
  content->resize(static_cast<size_t>(size));
  file.seekg(0);
  // An empty file succeeds without a read; a read that comes up short sets the stream's fail state
  // and returns false.
  return size == 0 || static_cast<bool>(file.read(&(*content)[0], size));
}

// Returns false so that a caller can set the message and leave in one statement. The text may be
// built from *error itself, because it is complete before the assignment.
bool Fail(std::string* error, const std::string& text) {
  *error = text;
  return false;
}

// Fills only the fields whose keys are present; the others keep the defaults of Reply. The order
// of the blocks matters where two keys set the same field.
bool ParseReply(const Json::Value& value, Reply* reply, std::string* error) {
  if (!value.isObject()) return Fail(error, "a reply must be an object");
  // Route keys are listed too, since a route without "replies" is passed here whole, with its
  // "path" and filters beside the reply fields.
  static const char* const kKnown[] = {"status",      "headers", "body",       "bodyFile",
                                       "contentType", "gzip",    "gzipHeader", "gzipValue",
                                       "delayMs",     "drop",    "redirect",   "ignoreRange",
                                       "path",        "method",  "host",       "replies",
                                       "query",       "applications", "requestHeaders",
                                       "form",        "builtin"};
  // A misspelt key is an error instead of being silently ignored.
  for (const auto& name : value.getMemberNames()) {
    bool known = false;
    for (const char* key : kKnown) known = known || name == key;
    if (!known) return Fail(error, "unknown key \"" + name + "\"");
  }
  // Comes before "status" so that an explicit one wins: a redirect alone gives 302, with "status":
  // 301 it gives 301.
  if (value.isMember("redirect")) {
    if (!value["redirect"].isString()) return Fail(error, "\"redirect\" must be a string");
    reply->redirect = value["redirect"].asString();
    reply->status = 302;
  }
  if (value.isMember("status")) {
    if (!value["status"].isInt()) return Fail(error, "\"status\" must be a number");
    reply->status = value["status"].asInt();
  }
  if (value.isMember("headers")) {
    const Json::Value& headers = value["headers"];
    if (!headers.isObject()) return Fail(error, "\"headers\" must be an object");
    for (const auto& name : headers.getMemberNames()) {
      if (!headers[name].isString()) return Fail(error, "header values must be strings");
      reply->headers.emplace_back(name, headers[name].asString());
    }
  }
  if (value.isMember("body")) {
    if (!value["body"].isString()) return Fail(error, "\"body\" must be a string");
    reply->body = value["body"].asString();
  }
  // Read after "body", so the file's content replaces the text when both are given. The file is
  // read once, at parse time; later changes to it do not show until the script is parsed again.
  if (value.isMember("bodyFile")) {
    if (!value["bodyFile"].isString() || !ReadFile(value["bodyFile"].asString(), &reply->body)) {
      return Fail(error, "\"bodyFile\" cannot be read");
    }
  }
  // Only the folder is noted here; ServiceServer::Handle assembles the body for each request and
  // overwrites the one parsed above.
  if (value.isMember("applications")) {
    const Json::Value& applications = value["applications"];
    if (!applications.isObject() || !applications["folder"].isString() ||
        applications["folder"].asString().empty()) {
      return Fail(error, "\"applications\" needs a \"folder\"");
    }
    reply->applicationsFolder = applications["folder"].asString();
    reply->contentType = "application/xml";
  }
  // Must follow "applications", whose XML type would otherwise overwrite the one given here.
  if (value.isMember("contentType")) {
    if (!value["contentType"].isString()) return Fail(error, "\"contentType\" must be a string");
    reply->contentType = value["contentType"].asString();
  }
  if (value.isMember("gzip")) {
    if (!value["gzip"].isBool()) return Fail(error, "\"gzip\" must be true or false");
    reply->gzip = value["gzip"].asBool();
  }
  if (value.isMember("gzipHeader")) {
    if (!value["gzipHeader"].isString()) return Fail(error, "\"gzipHeader\" must be a string");
    reply->gzipHeader = value["gzipHeader"].asString();
  }
  if (value.isMember("gzipValue")) {
    if (!value["gzipValue"].isString()) return Fail(error, "\"gzipValue\" must be a string");
    reply->gzipValue = value["gzipValue"].asString();
  }
  if (value.isMember("delayMs")) {
    if (!value["delayMs"].isInt() || value["delayMs"].asInt() < 0) {
      return Fail(error, "\"delayMs\" must be a number of at least 0");
    }
    reply->delayMs = value["delayMs"].asInt();
  }
  if (value.isMember("drop")) {
    // A value that is not a string becomes empty text and ends in the error branch below, like an
    // unknown mode.
    const std::string drop = value["drop"].isString() ? value["drop"].asString() : "";
    if (drop == "beforeReply") {
      reply->drop = DropMode::BeforeReply;
    } else if (drop == "midBody") {
      reply->drop = DropMode::MidBody;
    } else if (drop == "silent") {
      reply->drop = DropMode::Silent;
    } else {
      return Fail(error, "\"drop\" must be \"beforeReply\", \"midBody\" or \"silent\"");
    }
  }
  if (value.isMember("builtin")) {
    if (!value["builtin"].isBool()) return Fail(error, "\"builtin\" must be true or false");
    reply->builtin = value["builtin"].asBool();
  }
  if (value.isMember("ignoreRange")) {
    if (!value["ignoreRange"].isBool()) return Fail(error, "\"ignoreRange\" must be true or false");
    reply->ignoreRange = value["ignoreRange"].asBool();
  }
  return true;
}

// Filters that are absent stay empty, which RouteTable takes as matching anything. Each filter
// object becomes name and value pairs, all of which the request must hold.
bool ParseRoute(const Json::Value& value, Route* route, std::string* error) {
  // Checked first because the lookups by key below need an object.
  if (!value.isObject()) return Fail(error, "a route must be an object");
  if (!value["path"].isString() || value["path"].asString().empty()) {
    return Fail(error, "a route needs a \"path\"");
  }
  route->path = value["path"].asString();
  if (value.isMember("method")) {
    if (!value["method"].isString()) return Fail(error, "\"method\" must be a string");
    route->method = value["method"].asString();
  }
  if (value.isMember("host")) {
    if (!value["host"].isString()) return Fail(error, "\"host\" must be a string");
    route->host = value["host"].asString();
  }
  if (value.isMember("query")) {
    const Json::Value& query = value["query"];
    if (!query.isObject()) return Fail(error, "\"query\" must be an object");
    for (const auto& name : query.getMemberNames()) {
      // An empty value is allowed and must then match an empty value in the request; an empty name
      // is refused.
      if (name.empty() || !query[name].isString()) {
        return Fail(error, "\"query\" needs names with string values");
      }
      route->query.emplace_back(name, query[name].asString());
    }
  }
  if (value.isMember("requestHeaders")) {
    const Json::Value& headers = value["requestHeaders"];
    if (!headers.isObject()) return Fail(error, "\"requestHeaders\" must be an object");
    // Names are kept as written; the case-insensitive comparison comes from the header map that
    // RouteTable searches.
    for (const auto& name : headers.getMemberNames()) {
      if (name.empty() || !headers[name].isString()) {
        return Fail(error, "\"requestHeaders\" needs names with string values");
      }
      route->requestHeaders.emplace_back(name, headers[name].asString());
    }
  }
  if (value.isMember("form")) {
    const Json::Value& form = value["form"];
    if (!form.isObject()) return Fail(error, "\"form\" must be an object");
    for (const auto& name : form.getMemberNames()) {
      if (name.empty() || !form[name].isString()) {
        return Fail(error, "\"form\" needs names with string values");
      }
      route->form.emplace_back(name, form[name].asString());
    }
  }
  if (value.isMember("replies")) {
    const Json::Value& replies = value["replies"];
    // An empty array is refused because RouteTable::Find indexes up to size() - 1, which would
    // wrap around for a route with no replies.
    if (!replies.isArray() || replies.empty()) {
      return Fail(error, "\"replies\" must be a non-empty array");
    }
    for (const auto& item : replies) {
      Reply reply;
      // Puts the path in front, so a bad status under "/hello" reads: /hello: "status" must be a
      // number.
      if (!ParseReply(item, &reply, error)) return Fail(error, route->path + ": " + *error);
      route->replies.push_back(std::move(reply));
    }
  } else {
    // The short form: the route object doubles as its single reply, which then repeats for every
    // request.
    Reply reply;
    if (!ParseReply(value, &reply, error)) return Fail(error, route->path + ": " + *error);
    route->replies.push_back(std::move(reply));
  }
  return true;
}

}  // namespace

// Builds into a local Script and moves it to *out only at the end, so a failed parse leaves the
// caller's value as it was.
bool ParseScript(const std::string& json, Script* out, std::string* error) {
  Json::Value root;
  std::string parseErrors;
  if (!platform::ParseJson(json, &root, &parseErrors)) {
    return Fail(error, "not valid JSON: " + parseErrors);
  }
  if (!root.isObject()) return Fail(error, "the script must be an object");
  // Both keys are optional: an empty object gives no routes and a disabled proxy.
  Script script;
  if (root.isMember("routes")) {
    if (!root["routes"].isArray()) return Fail(error, "\"routes\" must be an array");
    for (const auto& item : root["routes"]) {
      Route route;
      if (!ParseRoute(item, &route, error)) return false;
      script.routes.push_back(std::move(route));
    }
  }
  if (root.isMember("proxy")) {
    const Json::Value& proxy = root["proxy"];
    if (!proxy.isObject() || !proxy["user"].isString() || !proxy["password"].isString()) {
      return Fail(error, "\"proxy\" needs \"user\" and \"password\"");
    }
    script.hasProxy = true;
    script.proxy.enabled = true;
    script.proxy.user = proxy["user"].asString();
    script.proxy.password = proxy["password"].asString();
    if (proxy.isMember("realm")) script.proxy.realm = proxy["realm"].asString();
    // Absent means 0: the right credentials pass at once.
    if (proxy.isMember("rejectCount")) {
      if (!proxy["rejectCount"].isInt()) return Fail(error, "\"rejectCount\" must be a number");
      script.proxy.rejectCount = proxy["rejectCount"].asInt();
    }
    if (proxy.isMember("scheme")) {
      const std::string scheme = proxy["scheme"].isString() ? proxy["scheme"].asString() : "";
      if (scheme != "Basic" && scheme != "NTLM")
        return Fail(error, "\"scheme\" is \"Basic\" or \"NTLM\"");
      // CheckNtlm splits the user at the first backslash into domain and name, so one has to be
      // there. In the JSON text it is written doubled.
      if (scheme == "NTLM" && script.proxy.user.find('\\') == std::string::npos)
        return Fail(error, "an NTLM \"user\" is \"DOMAIN\\user\"");
      script.proxy.scheme = scheme;
    }
  }
  *out = std::move(script);
  return true;
}

// Errors gain the file's path in front, ahead of any route path already there.
bool LoadScriptFile(const std::string& path, Script* out, std::string* error) {
  std::string content;
  if (!ReadFile(path, &content)) return Fail(error, path + ": cannot be read");
  if (!ParseScript(content, out, error)) return Fail(error, path + ": " + *error);
  return true;
}

}  // namespace services
