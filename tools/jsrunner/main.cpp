// jsrunner: runs one function of an untrusted JavaScript text for JSUtils::ExecuteJSFunction.
// Reads one request from standard input and writes one response to standard output, in the
// format of JSUtils::wire; exit status 0 with a response, 2 on a bad request, 3 when the process
// could not be confined. The parent enforces the time and memory limits and kills this process.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "FileOperations.h"
#include "JSRunner.h"

// Sanitizers reserve terabytes of shadow memory before main: no address-space limit then.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMORA_SANITIZED 1
#endif
#endif
#ifndef VELMORA_SANITIZED
#define VELMORA_SANITIZED 0
#endif

namespace {

// JavaScriptCore reserves large address ranges and will not start under smaller limits; this
// only catches what the parent's resident-size watch could miss between two looks.
constexpr rlim_t kAddressSpaceLimit = rlim_t{16} << 30;
constexpr uid_t kNobodyFallback = 65534;

void LowerLimit(int resource, rlim_t value) {
  struct rlimit current;
  if (getrlimit(resource, &current) != 0) return;
  if (current.rlim_max != RLIM_INFINITY && current.rlim_max < value) value = current.rlim_max;
  struct rlimit wanted = {value, value};
  setrlimit(resource, &wanted);
}

// Started by a root installer, the script still runs with no one's rights.
bool DropRoot() {
  if (geteuid() != 0 && getuid() != 0) return true;
  uid_t uid = kNobodyFallback;
  gid_t gid = kNobodyFallback;
  if (struct passwd* nobody = getpwnam("nobody")) {
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
  }
  if (uid == 0) return false;
  if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
    return false;
  uid_t ruid, euid, suid;
  return getresuid(&ruid, &euid, &suid) == 0 && ruid == uid && euid == uid && suid == uid &&
         setuid(0) != 0;
}

bool ReadRequest(std::string* bytes) {
  char buffer[65536];
  while (true) {
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    bytes->append(buffer, static_cast<size_t>(n));
    if (bytes->size() > JSUtils::wire::kMaxRequest) return false;
  }
}

}  // namespace

int main() {
  const pid_t parent = getppid();
  if (!VELMORA_SANITIZED) LowerLimit(RLIMIT_AS, kAddressSpaceLimit);
  LowerLimit(RLIMIT_CORE, 0);
  if (!DropRoot()) _exit(3);
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(3);
  // Set after the identity change, which clears it: an orphaned run ends with its parent.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || getppid() != parent) _exit(3);

  std::string bytes;
  JSUtils::wire::Request request;
  const bool valid = ReadRequest(&bytes) && JSUtils::wire::DecodeRequest(bytes, &request);
  close(STDIN_FILENO);
  if (!valid) _exit(2);
  bytes.clear();
  bytes.shrink_to_fit();

  JSUtils::wire::Response response;
  response.success = JSUtils::RunInFreshContext(request.script, request.functionName,
                                                request.arguments, response.result,
                                                &response.log);
  // No clean-up of the engine at exit: the parent only waits for the reply and the end.
  const std::string reply = JSUtils::wire::EncodeResponse(response);
  _exit(FileUtils::WriteAll(STDOUT_FILENO, reply.data(), reply.size()) ? 0 : 1);
}
