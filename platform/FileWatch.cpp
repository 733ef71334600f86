/*
 * Turns inotify records for one folder into entry names and lets another thread end the blocking
 * wait. Open creates the inotify descriptor and an eventfd, Wait polls both without a timeout, and
 * Interrupt writes to the eventfd, whose counter is not read back here. Wait returns false at once
 * unless both descriptors exist.
 */
#include "platform/FileWatch.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>

#include <cstdint>
#include <cstring>

namespace platform {

bool FolderWatch::Open(const std::string& folder) {
  inotify_.Reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  wake_.Reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!inotify_.valid() || !wake_.valid()) return false;
  const uint32_t mask =
      IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR;
  return inotify_add_watch(inotify_.get(), folder.c_str(), mask) >= 0;
}

bool FolderWatch::Wait(std::vector<std::string>* names) {
  if (!inotify_.valid() || !wake_.valid()) return false;
  for (;;) {
    struct pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {inotify_.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The interruption stays readable, so every later Wait ends too.
    if (fds[0].revents != 0) return false;
    if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
    alignas(struct inotify_event) char buffer[64 * 1024];
    const ssize_t size = read(inotify_.get(), buffer, sizeof buffer);
    if (size < 0) {
      // Both descriptors are non-blocking, so a read that finds nothing goes back to poll instead
      // of hanging here.
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    bool any = false;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= size;) {
      struct inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof(struct inotify_event);
      // Tested before the length because an overflow record carries no name and would otherwise be
      // dropped.
      if (event.mask & IN_Q_OVERFLOW) {
        names->emplace_back();
        any = true;
      } else if (event.len > 0) {
        names->emplace_back(name, strnlen(name, event.len));
        any = true;
      }
      // The length counts the NUL padding after the name, so it gives the step to the next record
      // while strnlen gives the name.
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event.len);
    }
    if (any) return true;
  }
}

void FolderWatch::Interrupt() {
  if (!wake_.valid()) return;
  const uint64_t one = 1;
  ssize_t written;
  do {
    written = write(wake_.get(), &one, sizeof one);
  } while (written < 0 && errno == EINTR);
}

}  // namespace platform
