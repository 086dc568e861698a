// The device-login endpoint: decides the answer to one POST on the login path. Redirects
// (when asked for) come first; then the headers, the envelope, the login payload it seals,
// its nonce text, the freshness window and the replay guard; then the token reply in the
// chosen form. Safe to call from several threads at once.
#pragma once

#include <string>
#include <string_view>

#include "tools/device_login_server/login_checks.h"
#include "tools/device_login_server/options.h"
#include "tools/device_login_server/replay_guard.h"
#include "tools/device_login_server/replies.h"

namespace server {

inline constexpr std::string_view kLoginPath = "/v1/auth/login/device";

class LoginEndpoint {
 public:
  // `fixedReply`: the reply file's bytes when settings.replyFile is set.
  LoginEndpoint(const Settings& settings, std::string_view secret, std::string fixedReply);

  // The answer to a login request whose query carried `redirectCounter` (0 without one).
  Answer answer(int redirectCounter, const HeaderFields& headers, std::string_view body);

  // How many nonces the replay guard remembers now.
  std::size_t rememberedNonces() const { return guard_.size(); }

 private:
  const Settings& settings_;
  const EnvelopeKey key_;  // the shared secret, derived once
  const std::string fixedReply_;
  ReplayGuard guard_;
};

}  // namespace server
