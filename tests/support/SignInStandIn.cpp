/*
 * Runs the servers a sign-in test talks to and prepares their scripts. Start brings up the plain
 * http recorder first, because its address is written into the route script that StartHttps fills
 * in for the https server. StartUntrusted takes the same path with another certificate and needs
 * that address too. Each server records into its own file in the folder, and Requests and
 * InterceptRequests read two of these back. Apply and AddRoutes use the addresses Start found, so
 * they come after it.
 */
#include "SignInStandIn.h"

#include <gtest/gtest.h>

#include <json/json.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "TestPki.h"

namespace velmora_test {

namespace {

std::string ReadText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  return static_cast<bool>(file.flush());
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement holding the pattern cannot loop:
  // "a" to "aa" turns "aba" into "aabaa".
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string PercentEncoded(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  // unsigned, because a negative char would index kHex out of bounds. '/' is 0x2F and becomes
  // "%2F".
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  return encoded;
}

// A port free a moment ago: the stand-in's pages name their own origin, so its port is chosen
// before it starts.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

}  // namespace

SignInStandIn::SignInStandIn(const std::string& folder) : folder_(folder) {
  mkdir(folder_.c_str(), 0700);
}

SignInStandIn::~SignInStandIn() { Stop(); }

std::string SignInStandIn::CaFile() { return TlsPki().Get("ca").certPath; }

bool SignInStandIn::Start(std::string* error) {
  Stop();
  const std::string records = folder_ + "/intercept-records.jsonl";
  // Records of an earlier run would otherwise be taken for requests of this one.
  unlink(records.c_str());
  if (!intercept_.Start(VELMORA_SERVICES_PATH, {"--record", records, "--exit-on-stdin-eof"}, error))
    return false;
  interceptOrigin_ = "http://127.0.0.1:" + std::to_string(intercept_.port());
  if (!StartHttps(standIn_, "stand-in", "server", &origin_, error)) {
    Stop();
    return false;
  }
  return true;
}

bool SignInStandIn::StartUntrusted(std::string* error) {
  if (interceptOrigin_.empty()) {
    *error = "the stand-in is not running";
    return false;
  }
  return StartHttps(untrusted_, "untrusted", "foreign", &untrustedOrigin_, error);
}

bool SignInStandIn::StartHttps(ServiceProcess& server, const std::string& name,
                               const std::string& identity, std::string* origin,
                               std::string* error) {
  const std::string text = ReadText(SIGNIN_FIXTURE_DIR "/identity-stand-in.json");
  if (text.empty()) {
    *error = "cannot read the stand-in's route script";
    return false;
  }
  const TestPki::Identity& tls = TlsPki().Get(identity);
  const std::string records = folder_ + "/" + name + "-records.jsonl";
  // Another program may take the chosen port before the server binds it: a few tries.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = FreePort();
    const std::string self = "https://127.0.0.1:" + std::to_string(port);
    const std::string provider = "https://localhost:" + std::to_string(port);
    // A fresh copy of the template for each try, since the port changes. @SELF@ gets the origin as
    // it is and @SELF_ENC@ the same origin with ':' as %3A and '/' as %2F, so that it can stand
    // inside another address's query.
    std::string script = text;
    ReplaceAll(script, "@INTERCEPT_ENC@", PercentEncoded(interceptOrigin_));
    ReplaceAll(script, "@SELF_ENC@", PercentEncoded(self));
    ReplaceAll(script, "@PROVIDER_ENC@", PercentEncoded(provider));
    ReplaceAll(script, "@INTERCEPT@", interceptOrigin_);
    ReplaceAll(script, "@SELF@", self);
    ReplaceAll(script, "@PROVIDER@", provider);
    const std::string path = folder_ + "/" + name + ".json";
    if (!WriteText(path, script)) {
      *error = "cannot write " + path;
      return false;
    }
    unlink(records.c_str());
    // Start has already stopped the failed server, whatever the reason, so the next try begins
    // anew; after the fifth, error still holds the last message.
    if (!server.Start(VELMORA_SERVICES_PATH,
                      {"--port", std::to_string(port), "--script", path, "--record", records,
                       "--cert", tls.certPath, "--key", tls.keyPath, "--signin-intercept",
                       interceptOrigin_, "--exit-on-stdin-eof"},
                      error))
      continue;
    *origin = self;
    // Only the trusted server sets these: the second one runs the same code on another port and
    // would overwrite them.
    if (&server == &standIn_) {
      providerOrigin_ = provider;
      Json::Value root;
      std::istringstream stream(script);
      std::string errors;
      if (!Json::parseFromStream(Json::CharReaderBuilder(), stream, &root, &errors)) {
        *error = "the route script is not JSON: " + errors;
        return false;
      }
      outcomes_.clear();
      for (const std::string& key : root["outcomes"].getMemberNames())
        outcomes_[key] = root["outcomes"][key].asString();
    }
    return true;
  }
  return false;
}

void SignInStandIn::Stop() {
  untrusted_.Stop();
  standIn_.Stop();
  intercept_.Stop();
}

std::string SignInStandIn::Outcome(const std::string& name) const {
  auto found = outcomes_.find(name);
  return found != outcomes_.end() ? found->second : "";
}

// Fills in the settings passed to it without installing them. The recorder speaks plain http,
// hence allowLoopbackHttp.
void SignInStandIn::Apply(platform::Settings& settings) const {
  settings.caFile = CaFile();
  settings.allowLoopbackHttp = true;
  settings.services["signinIntercept"] = interceptOrigin_;
}

bool SignInStandIn::AddRoutes(const Json::Value& routes, std::string* error) const {
  if (origin_.empty()) {
    *error = "the stand-in is not running";
    return false;
  }
  Json::Value script;
  script["routes"] = routes;
  const std::string path = folder_ + "/added-routes.json";
  if (!WriteText(path, Json::writeString(Json::StreamWriterBuilder(), script))) {
    *error = "cannot write " + path;
    return false;
  }
  // --fail makes curl end with a non-zero status on an HTTP error answer, which is how a refusal
  // shows here. A run killed after 20 s has exited false and ends in the same message.
  const BoundedRun run =
      RunProgramWithin("/usr/bin/curl",
                       {"-sS", "--fail", "--cacert", CaFile(), "--data-binary", "@" + path,
                        origin_ + "/__control/routes"},
                       20000);
  if (run.exited && run.status == 0) return true;
  *error = "the stand-in did not take the routes: " + run.output;
  return false;
}

std::vector<Json::Value> SignInStandIn::InterceptRequests() const {
  return ReadRecords(folder_ + "/intercept-records.jsonl");
}

std::vector<Json::Value> SignInStandIn::Requests() const {
  return ReadRecords(folder_ + "/stand-in-records.jsonl");
}

void StartSuiteStandIn(const std::string& name, TempDir*& folder, SignInStandIn*& standIn) {
  // The process id keeps test programs running at the same time out of each other's folder, which
  // TempDir empties when it is made.
  folder = new TempDir(name + "-" + std::to_string(getpid()));
  standIn = new SignInStandIn(folder->path() + "/stand-in");
  std::string error;
  // ASSERT leaves only this function and the caller goes on, so both pointers are set before it
  // and StopSuiteStandIn can free them.
  ASSERT_TRUE(standIn->Start(&error)) << error;
  ASSERT_TRUE(standIn->StartUntrusted(&error)) << error;
}

void StopSuiteStandIn(TempDir*& folder, SignInStandIn*& standIn) {
  // The servers write into the folder, so they are stopped before it is removed.
  delete standIn;
  delete folder;
  standIn = nullptr;
  folder = nullptr;
}

}  // namespace velmora_test
