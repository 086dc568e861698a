#include "net/proxy_tunnel.h"

#include "base/ascii.h"

namespace proxy {

std::string tunnelAuthority(const url::HttpUrl& target) {
  std::size_t colon = target.hostPort.rfind(':');
  std::size_t bracket = target.hostPort.rfind(']');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket))
    return target.hostPort;
  return target.hostPort + ":" + std::to_string(target.port);
}

std::string connectRequest(std::string_view authority, std::string_view authorization) {
  std::string out;
  out.reserve(64 + 2 * authority.size() + authorization.size());
  out += "CONNECT ";
  out += authority;
  out += " HTTP/1.1\r\nHost: ";
  out += authority;
  out += "\r\n";
  if (!authorization.empty()) {
    out += "Proxy-Authorization: ";
    out += authorization;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

TunnelReply::State TunnelReply::fail(std::string text) {
  error_ = Error(ErrorKind::proxy, std::move(text));
  pending_.clear();
  return state_ = State::failed;
}

// Where the head in `text` ends (after its blank line), searching from `from`; npos when
// it has not ended yet. A blank line is "\n\n" or "\n\r\n".
static std::size_t headEnd(std::string_view text, std::size_t from) {
  for (std::size_t i = text.find('\n', from); i != std::string_view::npos;
       i = text.find('\n', i + 1)) {
    if (i + 1 < text.size() && text[i + 1] == '\n') return i + 2;
    if (i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

TunnelReply::State TunnelReply::takeHead(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // HTTP/1.x SP 3DIGIT [SP reason]
  if (line.size() < 12 || !line.starts_with("HTTP/1.") || !ascii::isDigit(line[7]) ||
      line[8] != ' ' || !ascii::isDigit(line[9]) || !ascii::isDigit(line[10]) ||
      !ascii::isDigit(line[11]) || (line.size() > 12 && line[12] != ' ')) {
    std::string shown;
    for (char c : line.substr(0, 64)) {
      auto byte = static_cast<unsigned char>(c);
      shown += byte >= 0x20 && byte < 0x7f ? c : '?';
    }
    return fail("malformed proxy reply: status line \"" + shown + "\"");
  }
  status_ = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  reason_.clear();
  if (line.size() > 13) {
    for (char c : line.substr(13, 200)) {
      auto byte = static_cast<unsigned char>(c);
      reason_ += byte >= 0x20 && byte < 0x7f ? c : '?';
    }
  }
  if (status_ < 100) return fail("malformed proxy reply: status " + std::to_string(status_));
  if (status_ < 200) return State::more;  // interim: the final reply follows
  return state_ = status_ < 300 ? State::established : State::refused;
}

TunnelReply::State TunnelReply::feed(std::string_view bytes) {
  if (state_ != State::more) {
    // A proxy speaks no further before the client does: TLS starts with the client.
    if (state_ == State::established && !bytes.empty())
      return fail("proxy sent data before the tunnel was used");
    return state_;
  }
  pending_.append(bytes);
  while (true) {
    std::size_t end = headEnd(pending_, scanned_);
    if (end == std::string::npos) {
      // The last two bytes may begin a blank line that the next piece completes.
      scanned_ = pending_.size() >= 2 ? pending_.size() - 2 : 0;
      if (total_ + pending_.size() > kMaxTunnelReplyBytes)
        return fail("proxy reply head over " + std::to_string(kMaxTunnelReplyBytes) + " bytes");
      return state_;
    }
    if (total_ + end > kMaxTunnelReplyBytes)
      return fail("proxy reply head over " + std::to_string(kMaxTunnelReplyBytes) + " bytes");
    total_ += end;
    State state = takeHead(std::string_view(pending_).substr(0, end));
    pending_.erase(0, end);
    scanned_ = 0;
    if (state == State::failed) return state;
    if (state == State::established) {
      if (!pending_.empty()) return fail("proxy sent data before the tunnel was used");
      return state;
    }
    if (state == State::refused) {
      pending_.clear();  // the refusal's body is not needed
      return state;
    }
  }
}

TunnelReply::State TunnelReply::finish() {
  if (state_ != State::more) return state_;
  return fail("proxy closed the connection before replying to CONNECT");
}

Error tunnelFailure(const TunnelReply& reply, std::string_view proxyHostPort,
                    std::string_view authority) {
  std::string proxy = "proxy " + std::string(proxyHostPort);
  if (reply.state() != TunnelReply::State::refused) return reply.error().prefixed(proxy + ": ");
  return Error(ErrorKind::proxy, proxy + " refused the tunnel to " + std::string(authority) + ": " +
                                     std::to_string(reply.status()) +
                                     (reply.reason().empty() ? "" : " " + reply.reason()));
}

}  // namespace proxy
