/*
 * Supplies the TURN auth callback and its helpers. The callback refuses while drain is set, on a
 * realm other than kRealm, or on an expired username; otherwise it derives the relay password and
 * returns the MD5 long-term key. Refusals are not counted, and the drain flag is read by reference
 * on each call.
 */
#include "cmd/relay-agent/auth_hook.hpp"

#include <chrono>
#include <string>

#include <openssl/evp.h>

namespace agent {

std::int64_t systemUnixSeconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::floor<std::chrono::seconds>(now).count();
}

turn::AuthKey longTermKey(std::string_view username, std::string_view realm,
                          std::string_view password) {
  std::string text;
  text.reserve(username.size() + realm.size() + password.size() + 2);
  text.append(username).append(":").append(realm).append(":").append(password);
  // The buffer is sized to EVP_MAX_MD_SIZE, then shrunk to the length written, which is 16 for
  // MD5.
  turn::AuthKey key(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  // EVP_Digest returns 1 on success; any other result gives an empty key, which the hook refuses.
  if (EVP_Digest(text.data(), text.size(), key.data(), &length, EVP_md5(), nullptr) != 1) {
    return {};
  }
  key.resize(length);
  return key;
}

turn::AuthHook makeAuthHook(std::atomic<bool>& drain, const relayturn::RelayKey& key,
                            UnixClock now) {
  return [&drain, key, now = std::move(now)](
             std::string_view username, std::string_view realm,
             const asio::ip::udp::endpoint&) -> std::optional<turn::AuthKey> {
    // Drain is checked first, so while it is set every request is refused and the clock is never
    // read.
    if (drain.load()) {
      return std::nullopt;
    }
    if (realm != kRealm) {
      return std::nullopt;
    }
    if (relayturn::Expired(username, now())) {
      return std::nullopt;
    }
    const std::string password = relayturn::PasswordForUsername(key, username);
    if (password.empty()) {
      return std::nullopt;  // the crypto library failed; never answer a key made without it
    }
    turn::AuthKey longTerm = longTermKey(username, kRealm, password);
    if (longTerm.empty()) {
      return std::nullopt;
    }
    return longTerm;
  };
}

}  // namespace agent
