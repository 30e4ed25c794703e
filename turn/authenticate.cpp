/*
 * Checks a request's long-term credentials in a fixed order and turns the first failure into a
 * Refusal. No MESSAGE-INTEGRITY yields a 401 challenge. A missing NONCE, REALM or USERNAME yields
 * 400. A nonce that fails validation yields a 438 challenge marked StaleNonce. A hook that returns
 * no key yields 400 naming the user, and a failed integrity check yields 400 marked BadIntegrity.
 * On success the hook's key is returned.
 */
#include "turn/authenticate.hpp"

#include <fmt/format.h>

namespace turn {

std::expected<AuthKey, Refusal> authenticate(const Context& ctx, const Message& request,
                                             const asio::ip::udp::endpoint& client) {
  if (!request.has(Attr::MessageIntegrity)) {
    return std::unexpected(Refusal::challenge(401));
  }
  const auto nonce = request.text(Attr::Nonce);
  if (!nonce) {
    return std::unexpected(Refusal::error(400, std::string(kAttributeNotFound)));
  }
  // The nonce is checked before REALM and USERNAME are read, so a stale nonce is answered with 438
  // whatever else the request holds.
  if (!validNonce(ctx.nonceKey, *nonce, ctx.nowMillis())) {
    Refusal stale = Refusal::challenge(438);
    stale.auth = AuthFailure::StaleNonce;
    return std::unexpected(std::move(stale));
  }
  const auto realm = request.text(Attr::Realm);
  if (!realm) {
    return std::unexpected(Refusal::error(400, std::string(kAttributeNotFound)));
  }
  const auto username = request.text(Attr::Username);
  if (!username) {
    return std::unexpected(Refusal::error(400, std::string(kAttributeNotFound)));
  }
  std::optional<AuthKey> key;
  // Without a hook, every username counts as unknown.
  if (ctx.authHook) {
    key = ctx.authHook(*username, *realm, client);
  }
  if (!key) {
    return std::unexpected(Refusal::error(400, fmt::format("{} {}", kNoSuchUser, *username)));
  }
  // Integrity is checked last, under the key the hook chose for this user.
  if (auto verified = verifyIntegrity(request, *key); !verified) {
    Refusal bad = Refusal::error(400, std::move(verified.error()));
    bad.auth = AuthFailure::BadIntegrity;
    return std::unexpected(std::move(bad));
  }
  return std::move(*key);
}

}  // namespace turn
