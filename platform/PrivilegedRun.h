#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Starts a program the way every route to root does: an argument vector (never a shell), an
// environment holding only a fixed PATH, "/" as working folder. With outputToNull its output
// goes nowhere. False with the errno in error when it could not be started.
bool StartCleanProgram(const std::string& path, const std::vector<std::string>& arguments,
                       bool outputToNull, pid_t* pid, int* error);

// Starts the program as above, its output discarded (the caller's console is its own), and,
// with wait, waits for it and gives its exit status (left untouched otherwise). An
// authorization status: success when it ran.
int32_t RunCleanProgram(const std::string& path, const std::vector<std::string>& arguments,
                        bool wait, int32_t* exitStatus);

// Waits for the program on a thread of its own, so it never stays a zombie.
void ReapInBackground(pid_t pid);

// The process name the kernel shows for a running process ("" when it is gone).
std::string ProcessName(pid_t pid);

}  // namespace platform
