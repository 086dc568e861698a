// The one way this system opens a listening TCP socket: the login server's and every metrics
// endpoint's.
#pragma once

#include <string>

#include "base/result.h"
#include "sys/errno_text.h"
#include "sys/file_descriptor.h"

namespace net {

// A listening TCP socket on `host` (an IPv4 address, dotted) and `port` whose queue takes
// `backlog` connections; non-blocking and closed on exec. The address is taken again at once
// after a listener before it, but never shared with a listener that is still open.
// Errors (kind io): "cannot listen on 127.0.0.1:8080: " followed by `reason` of the errno:
// "address already in use" (errnoText) or, where that has always been the wording,
// "Address already in use" (errnoMessage).
Result<FileDescriptor> listenOn(const std::string& host, int port, int backlog,
                                std::string (*reason)(int) = errnoText);

// The port that the listening socket `listener` is bound to: the one the system chose when
// it was opened on port 0. Errors (kind io): "cannot read the listening port: <errno text>".
Result<int> boundPort(const FileDescriptor& listener);

}  // namespace net
