// Fuzzing of the no_proxy matcher and proxy URL parsing. Nothing crashes; a list is
// matched entry by entry (a list matches exactly when one of its entries does); letter case
// and the blanks around entries change nothing; "*" matches every host; a proxy URL that
// parses has a host and a "host:port" text, and its errors are one line.
//
// Input layout: the no_proxy list, a line feed, the host (also tried as a proxy URL).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "net/proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t lf = input.find('\n');
  if (lf == std::string_view::npos) return 0;
  std::string_view list = input.substr(0, lf);
  std::string host(input.substr(lf + 1));

  bool exempt = proxy::isExempt(list, host);
  bool anyEntry = false;
  std::string spaced;
  std::string upper;
  for (std::string_view rest = list; !rest.empty();) {
    std::size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    anyEntry = anyEntry || proxy::isExempt(entry, host);
    spaced += " \t";
    spaced += entry;
    spaced += " ,";
  }
  for (char c : list) upper += ascii::toUpper(c);
  if (exempt != anyEntry) std::abort();
  if (proxy::isExempt(spaced, host) != exempt) std::abort();
  if (proxy::isExempt(upper, host) != exempt) std::abort();
  if (!proxy::isExempt(std::string(list) + ",*", host)) std::abort();
  static_cast<void>(proxy::isLocal(host));

  Result<proxy::Proxy> parsed = proxy::parseProxyUrl(host);
  if (parsed.ok()) {
    if (parsed.value.host.empty() || parsed.value.hostPort.find(':') == std::string::npos)
      std::abort();
  } else if (parsed.error.message().find('\n') != std::string::npos) {
    std::abort();
  }
  return 0;
}
