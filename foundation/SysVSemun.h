#pragma once

#include <sys/sem.h>

namespace quenta {

// The argument of semctl; Linux leaves its definition to the caller.
union semun {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

}  // namespace quenta
