// Fuzzing of the reading of a proxy's reply to CONNECT. Nothing crashes or grows without
// bound; the outcome (state, status, reason, error) is the same whether the bytes arrive
// whole, one at a time, or split where the input's first byte says; an established or
// refused tunnel has a status of its class; errors are one line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/proxy_tunnel.h"

namespace {

struct Outcome {
  proxy::TunnelReply::State state;
  int status;
  std::string reason;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

Outcome outcomeOf(const proxy::TunnelReply& reply) {
  return {reply.state(), reply.status(), reply.reason(), reply.error().message()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t split = data[0];
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  split = bytes.empty() ? 0 : split % (bytes.size() + 1);

  proxy::TunnelReply whole;
  whole.feed(bytes);
  proxy::TunnelReply two;
  two.feed(bytes.substr(0, split));
  two.feed(bytes.substr(split));
  proxy::TunnelReply single;
  for (char c : bytes) single.feed(std::string_view(&c, 1));

  Outcome expected = outcomeOf(whole);
  if (!(outcomeOf(two) == expected) || !(outcomeOf(single) == expected)) std::abort();
  using State = proxy::TunnelReply::State;
  if (expected.state == State::established && (expected.status < 200 || expected.status > 299))
    std::abort();
  if (expected.state == State::refused && (expected.status < 200 || expected.status > 999))
    std::abort();
  if (expected.error.find('\n') != std::string::npos || expected.reason.size() > 200) std::abort();

  whole.finish();
  if (whole.state() == State::more) std::abort();
  return 0;
}
