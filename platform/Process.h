#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/Users.h"

namespace platform {

// Runs programs with posix_spawn and an argument vector; never through a shell.
struct SpawnRequest {
  std::string path;                        // absolute path of the executable
  std::vector<std::string> arguments;      // without argv[0]; argv[0] is the path
  bool captureOutput = false;              // stdout (and stderr when mergeStderr) into `output`
  bool mergeStderr = false;
  bool outputToNull = false;               // stdout and stderr to /dev/null
  std::optional<std::vector<std::string>> environment;  // replaces the environment when given
  std::string workingDirectory;            // empty: inherited
  // Descriptors the child gets: each `fd` of the caller becomes `as` in the child.
  struct PassedDescriptor {
    int fd;
    int as;
  };
  std::vector<PassedDescriptor> passDescriptors;
};

// The descriptor number a tool gets its settings on.
constexpr int kToolSettingsDescriptor = 3;

// Gives a tool started with Spawn the settings in force (ToolSettingsDescriptor in
// platform/Settings.h): "--settings-fd 3" in front of its arguments and the descriptor as 3.
// False, with nothing changed, when the settings could not be made ready.
bool AddToolSettings(SpawnRequest* request);

struct SpawnResult {
  pid_t pid = -1;
  int spawnError = 0;      // errno of the spawn; 0 when the child was started
  bool exited = false;     // the child ended normally
  int exitStatus = 0;      // its exit status, or 128 + signal when it was killed
  std::string output;      // captured output
  // SpawnAsUser only: the child could not take on the user's identity (spawnError holds the
  // errno and failedStep the step); nothing was run.
  bool userSwitchFailed = false;
  std::string failedStep;
};

// Starts the program. With wait the call returns after the child ended (captured output is read
// to its end first); without, the child is left running and its pid returned.
bool Spawn(const SpawnRequest& request, bool wait, SpawnResult* result);

// Waits for a child started without wait. Returns false when waitpid fails.
bool WaitForChild(pid_t pid, SpawnResult* result);

// Exit status of a SpawnAsUser child that stopped before exec.
constexpr int kUserSwitchFailedStatus = 122;

// Runs the program as the user: fork, and in the child (which only makes system calls prepared
// before the fork) the user's groups, then real, effective and saved gid and uid, each checked
// afterwards; HOME (HomeFolderOf), USER, LOGNAME and PATH set; working folder the request's, else
// the home ("/" only when the home does not exist); descriptors other than 0-2 closed at exec;
// then exec. Any failing step ends the child before exec and the call gives false: nothing runs
// with the caller's identity. The environment is the request's, else an allow-list of the
// caller's (locale, terminal, display) plus the user's runtime folder and session bus.
bool SpawnAsUser(const SpawnRequest& request, const UserInfo& user, bool wait,
                 SpawnResult* result);

enum class WaitOutcome { Ended, TimedOut, Failed };

// Waits at most timeoutMs for the child; on Ended the result holds its status. A child that
// timed out is still running and still the caller's to wait for.
WaitOutcome WaitForChildFor(pid_t pid, int timeoutMs, SpawnResult* result);

// Hands over a child that nobody will wait for: it is reaped once it has ended (checked at each
// later call), so it does not stay a zombie.
void DetachChild(pid_t pid);

// A child started with SpawnPiped. Both descriptors are the caller's to close; both are
// non-blocking and close-on-exec.
struct PipedChild {
  pid_t pid = -1;
  int input = -1;   // the child's standard input: a stream socket, so write with SendToChild
  int output = -1;  // the child's standard output (a pipe)
};

// Starts the program with its standard input and output connected to the caller. Standard error
// goes to /dev/null with outputToNull, else is inherited; captureOutput and mergeStderr are not
// used. Descriptors above 2 are closed in the child. The child is left running: the caller waits
// for it (WaitForChild, WaitForChildFor). On failure error holds the errno and nothing runs.
bool SpawnPiped(const SpawnRequest& request, PipedChild* child, int* error);

// Writes what the child's input takes now, never blocking and never raising SIGPIPE. Returns the
// byte count, 0 when the input is full, -1 on failure (errno; EPIPE once the child closed it).
long SendToChild(int fd, const void* data, size_t size);

}  // namespace platform
