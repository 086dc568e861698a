#include "tests/support/private_network.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "sys/errno_text.h"
#include "sys/file_descriptor.h"
#include "sys/file_io.h"

namespace e2e {
namespace {

// Writes `text` to the file at `path`, which exists (a file of /proc).
bool writeTo(const char* path, const std::string& text) {
  FileDescriptor file(::open(path, O_WRONLY | O_CLOEXEC));
  return file.get() >= 0 && !file_io::writeAll(file.get(), text);
}

// Maps the caller's user and group id to themselves inside a fresh user namespace, so that
// files it creates keep their owner.
bool mapOwnIds(uid_t uid, gid_t gid) {
  return writeTo("/proc/self/setgroups", "deny") &&
         writeTo("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
         writeTo("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

// Brings the loopback interface up; false with errno set when it cannot.
bool loopbackUp() {
  FileDescriptor socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(socket.get(), SIOCGIFFLAGS, &request) != 0) return false;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  return ::ioctl(socket.get(), SIOCSIFFLAGS, &request) == 0;
}

// A network namespace of its own: as root a plain one, else inside a user namespace.
bool unshareNetwork(std::string& why) {
  if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0) return true;
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    why = "unshare: " + errnoText(errno);
    return false;
  }
  if (!mapOwnIds(uid, gid)) {
    why = "mapping the user namespace's ids failed";
    return false;
  }
  return true;
}

// Holds the shared port's lock until the process ends (the descriptor is never closed).
void lockSharedPort() {
  int fd = ::open(kSharedPortLock, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

}  // namespace

PrivateNetwork enterPrivateNetwork() {
  PrivateNetwork out;
  if (unshareNetwork(out.why)) {
    if (loopbackUp()) {
      out.isPrivate = true;
      return out;
    }
    out.why = "bringing lo up: " + errnoText(errno);
  }
  std::fprintf(stderr,
               "e2e: no private network namespace (%s); using the machine's 127.0.0.1:8080, "
               "one test program at a time\n",
               out.why.c_str());
  lockSharedPort();
  return out;
}

}  // namespace e2e
