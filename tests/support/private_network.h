// Gives an end-to-end test program a loopback of its own: a fresh network namespace with `lo`
// up, so that 127.0.0.1:8080 there belongs to this program alone, whatever listens on the
// machine's 8080 and whatever other tests run at the same time. As root it makes a network
// namespace; otherwise a user namespace (mapping the caller's own ids) with a network
// namespace inside. Child processes started afterwards (the client, the stand-in server)
// share it.
//
// Where no namespace can be made, the program falls back to the machine's loopback: it takes
// an exclusive lock on kSharedPortLock for the rest of its life, so that such programs use
// 8080 one at a time, and says so once on standard error.
#pragma once

#include <string>

namespace e2e {

inline constexpr const char* kSharedPortLock = "/tmp/device_login_e2e_8080.lock";

struct PrivateNetwork {
  bool isPrivate = false;  // a namespace of its own; false: the shared loopback, locked
  std::string why;         // why no namespace could be made
};

// Moves the calling process into a network namespace of its own. Call it before any thread
// starts (a user namespace needs a single-threaded process).
PrivateNetwork enterPrivateNetwork();

}  // namespace e2e
