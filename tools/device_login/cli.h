// CLI11 for device_login, without the start-up cost of <iostream>.
//
// CLI11 includes <iostream>, and with libstdc++ every file that includes it carries a static
// initializer that builds the eight standard streams and the C++ locale before main, on every
// start: a cost that shows beside a whole login exchange on loopback (bench/compare_login.sh).
// device_login writes through sys/console and needs std::cout only when CLI11 prints help or
// the version, so it includes CLI11 through this header, which declares the standard streams
// without that initializer, and sets them up on that path alone (StandardStreams below).
#pragma once

#include <istream>
#include <ostream>

#if defined(__GLIBCXX__) && !defined(_GLIBCXX_IOSTREAM)
#define _GLIBCXX_IOSTREAM 1  // NOLINT(bugprone-reserved-identifier): <iostream>'s own guard
namespace std {              // NOLINT(cert-dcl58-cpp): the declarations <iostream> makes
extern istream cin;
extern ostream cout;
extern ostream cerr;
extern ostream clog;
}  // namespace std
#endif

#include <CLI/CLI.hpp>

namespace device_login {

// Sets up the standard streams for as long as it lives; create one before anything writes to
// std::cout or std::cerr (CLI11's help and version texts).
using StandardStreams = std::ios_base::Init;

}  // namespace device_login
