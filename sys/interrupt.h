// The interrupts a long run must survive with its results: SIGINT (Ctrl-C) and SIGTERM.
//
// Once catchInterrupts() has run, the first of them does not end the process: it is
// remembered (interruptSignal()) and makes interruptFd() readable, so that event loops wake
// and wind the run down. The default action is restored at once, so a second signal ends the
// process as it would have without the catch (status 128 + its number in a shell).
#pragma once

#include "base/result.h"

namespace interrupt {

// Installs the handlers. Errors: the event descriptor or a handler that cannot be set up
// (kind io). Calling it again does nothing.
Error catchInterrupts();

// Readable from the first interrupt on; -1 before catchInterrupts().
int interruptFd();

// The first interrupt's signal number, 0 while none came.
int interruptSignal();

}  // namespace interrupt
