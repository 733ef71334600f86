// Acts on a machine-wide System V lock as another local user could: the sets are mode 0666 so
// that the installers of every user reach them.
//
//   sysv_intruder <user> free <key id>     sets the lock's semaphore to 1 (free) with SETVAL
//   sysv_intruder <user> create <key id>   creates the set first (mode 0666) and makes it free
//                                          with a semop, as an installer would
//   sysv_intruder <user> remove <key id>   removes the set (only its creator or owner can)
//
// Started as root, it becomes the user (groups, group, user) before it touches anything and makes
// sure root cannot come back. Exit status 0 when the action succeeded.

#include <grp.h>
#include <pwd.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

union semun {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

int Fail(const char* what) {
  std::fprintf(stderr, "sysv_intruder: %s: %s\n", what, std::strerror(errno));
  return 1;
}

bool BecomeUser(const char* name) {
  const struct passwd* user = getpwnam(name);
  if (user == nullptr || user->pw_uid == 0) return false;
  const uid_t uid = user->pw_uid;
  const gid_t gid = user->pw_gid;
  if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
    return false;
  return setresuid(0, 0, 0) != 0 && geteuid() == uid && getegid() == gid;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: sysv_intruder <user> free|create|remove <key id>\n");
    return 2;
  }
  if (!BecomeUser(argv[1])) return Fail("cannot become the user");
  const std::string action = argv[2];
  const key_t key = ftok("/tmp", static_cast<int>(std::strtol(argv[3], nullptr, 0)));
  if (key == -1) return Fail("ftok");

  if (action == "create") {
    const int id = semget(key, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (id == -1) return Fail("semget");
    struct sembuf makeFree = {0, 1, 0};
    if (semop(id, &makeFree, 1) != 0) return Fail("semop");
    return 0;
  }
  const int id = semget(key, 1, 0);
  if (id == -1) return Fail("semget");
  if (action == "free") {
    semun value;
    value.val = 1;
    if (semctl(id, 0, SETVAL, value) != 0) return Fail("semctl SETVAL");
    return 0;
  }
  if (action == "remove") {
    if (semctl(id, 0, IPC_RMID) != 0) return Fail("semctl IPC_RMID");
    return 0;
  }
  std::fprintf(stderr, "sysv_intruder: unknown action %s\n", action.c_str());
  return 2;
}
