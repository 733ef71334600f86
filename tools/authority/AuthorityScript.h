#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace authority {

// What the authority is told to do, from its --script file:
//   {"copyRights": ANSWER, "execute": ANSWER, "programs": [PROGRAM...], "peers": [uid...]}
// ANSWER: "grant", "cancel", "deny", "error", or a list of these given in turn (the last one
// stays); copyRights defaults to "grant", execute (the prompt of a privileged run) to "grant".
// PROGRAM: {"path": "/abs/path", "arguments": ["exact", "prefix*", ...]}: the program runs only
// with exactly as many arguments, each equal to its pattern, or starting with it when the pattern
// ends in "*". peers: the uids served (default root only); others are refused.
class AuthorityScript {
 public:
  bool Load(const std::string& path, std::string* error);
  bool Parse(const std::string& json, std::string* error);

  // The next answer to a CopyRights or to the prompt of a run, as a status.
  int32_t NextCopyRightsAnswer();
  int32_t NextExecuteAnswer();

  bool Serves(uid_t uid) const;
  bool Allows(const std::string& path, const std::vector<std::string>& arguments) const;

 private:
  struct Program {
    std::string path;
    std::vector<std::string> arguments;
  };
  struct Answers {
    std::vector<int32_t> statuses{0};
    size_t next = 0;
    int32_t Next();
  };

  Answers copyRights_;
  Answers execute_;
  std::vector<Program> programs_;
  std::vector<uid_t> peers_{0};
};

// "granted", "cancelled", "denied" or "error" for a status.
const char* DecisionName(int32_t status);

}  // namespace authority
