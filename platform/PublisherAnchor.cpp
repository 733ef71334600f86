/*
 * Holds a PEM root certificate and offers it under a path, for callers that take a file name. The
 * first successful BuiltInAnchorPath call writes the text to an in-memory file, seals it and keeps
 * the descriptor in a function static; later calls, under the same mutex, only rebuild the path
 * from it. The descriptor must stay open, since the path is good only as long as it is.
 */
#include "platform/PublisherAnchor.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace platform {

// CN=Zorvo Systems Incorporated Root CA, O=Zorvo Systems Incorporated; P-256, until 2056.
const char kPublisherAnchorPem[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIICCjCCAbGgAwIBAgIUTcoacfiVUDkawwn2+r/lOqUTaWIwCgYIKoZIzj0EAwIw\n"
    "UjEjMCEGA1UECgwaWm9ydm8gU3lzdGVtcyBJbmNvcnBvcmF0ZWQxKzApBgNVBAMM\n"
    "IlpvcnZvIFN5c3RlbXMgSW5jb3Jwb3JhdGVkIFJvb3QgQ0EwIBcNMjYxMjE4MTAz\n"
    "NTQzWhgPMjA1NjEyMTAxMDM1NDNaMFIxIzAhBgNVBAoMGlpvcnZvIFN5c3RlbXMg\n"
    "SW5jb3Jwb3JhdGVkMSswKQYDVQQDDCJab3J2byBTeXN0ZW1zIEluY29ycG9yYXRl\n"
    "ZCBSb290IENBMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE0PfrzR7kWoUUK+9Y\n"
    "w4Io+GlC5BL83/VEOlb+swuLpg1te+VHwhj0ubcW2z2HGXh/Bg70VKskblEtEBRA\n"
    "zkz0f6NjMGEwHQYDVR0OBBYEFAgK6VDglVXmz4F0WT4SUW6ec1+CMB8GA1UdIwQY\n"
    "MBaAFAgK6VDglVXmz4F0WT4SUW6ec1+CMA8GA1UdEwEB/wQFMAMBAf8wDgYDVR0P\n"
    "AQH/BAQDAgEGMAoGCCqGSM49BAMCA0cAMEQCIEdTVV7ZD+40I0EoPOjp1bKazQnd\n"
    "GzuyRqCZA8x9OYIMAiBN91LbC0ZbGS50nRp0H6O9jfRcN2FtFAGMK2Q8TcUttw==\n"
    "-----END CERTIFICATE-----\n";

std::string BuiltInAnchorPath() {
  static std::mutex lock;
  static int fd = -1;
  std::lock_guard<std::mutex> guard(lock);
  if (fd >= 0) return "/proc/self/fd/" + std::to_string(fd);
  // Seals can be added later only because MFD_ALLOW_SEALING is asked for here.
  const int made = memfd_create("velmora-anchor", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (made < 0) return std::string();
  const size_t size = std::strlen(kPublisherAnchorPem);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(made, kPublisherAnchorPem + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // A short result is caught by the size check below, which closes the file.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // Sealed: nothing in this process can change what the path reads.
  if (done != size ||
      fcntl(made, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    close(made);
    return std::string();
  }
  // Remembered only once sealed, so a failed attempt leaves -1 and the next call tries again.
  fd = made;
  return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace platform
