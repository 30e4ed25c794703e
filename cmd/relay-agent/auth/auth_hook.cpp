/*
 * Builds the callback the TURN component calls to authenticate a request. The callback checks
 * drain state, realm and username expiry in that order, then derives the username's relay password
 * from the relay key and hashes it into the long-term key. The drain flags are held by reference
 * and read on each call, while the key and the clock are held by value. Refusals are tallied
 * through a shared counter struct when one is given.
 */
#include "cmd/relay-agent/auth/auth_hook.hpp"

#include <chrono>
#include <string>

#include "internal/crypto/crypto.hpp"

namespace agent {

std::int64_t systemUnixSeconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // floor rounds toward negative infinity, so a time half a second before the epoch gives -1, not
  // 0.
  return std::chrono::floor<std::chrono::seconds>(now).count();
}

turn::AuthKey longTermKey(std::string_view username, std::string_view realm,
                          std::string_view password) {
  std::string text;
  text.reserve(username.size() + realm.size() + password.size() + 2);
  // "user", "realm", "pass" become "user:realm:pass"; the +2 in the reserve is for the two colons.
  text.append(username).append(":").append(realm).append(":").append(password);
  const auto digest =
      crypto::md5({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  // A failed digest yields an empty key, which the hook turns into a refusal.
  if (!digest) {
    return {};
  }
  return turn::AuthKey(digest->begin(), digest->end());
}

turn::AuthHook makeAuthHook(std::atomic<bool>& drain, const relayturn::RelayKey& key,
                            UnixClock now, std::shared_ptr<HookRefusals> refusals,
                            const std::atomic<bool>* graceful) {
  return [&drain, key, now = std::move(now), refusals = std::move(refusals), graceful](
             std::string_view username, std::string_view realm, const asio::ip::udp::endpoint&,
             turn::AuthScope scope) -> std::optional<turn::AuthKey> {
    // The pointer to member lets one helper bump whichever counter applies; with no refusals
    // object it only returns nullopt.
    const auto refuse = [&](std::uint64_t HookRefusals::*reason) -> std::optional<turn::AuthKey> {
      if (refusals) {
        ++((*refusals).*reason);
      }
      return std::nullopt;
    };
    // A graceful drain keeps the sessions in progress alive until their clients leave, and
    // only sends new ones elsewhere.
    if (drain.load() && !(scope == turn::AuthScope::ExistingAllocation && graceful != nullptr &&
                          graceful->load())) {
      // The drain exemption needs three things: an existing allocation, a non-null graceful
      // pointer and that flag set. Any other drained call is refused before the realm is compared.
      return refuse(&HookRefusals::draining);
    }
    if (realm != kRealm) {
      return refuse(&HookRefusals::wrongRealm);
    }
    // The clock is read only here, so a request refused for drain or realm never calls now().
    if (relayturn::Expired(username, now())) {
      return refuse(&HookRefusals::expired);
    }
    const std::string password = relayturn::PasswordForUsername(key, username);
    if (password.empty()) {
      return std::nullopt;  // the crypto library failed; never answer a key made without it
    }
    // kRealm is passed instead of realm; the check above guarantees they match byte for byte.
    turn::AuthKey longTerm = longTermKey(username, kRealm, password);
    if (longTerm.empty()) {
      return std::nullopt;
    }
    return longTerm;
  };
}

}  // namespace agent
