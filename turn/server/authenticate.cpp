#include "turn/server/authenticate.hpp"

#include <fmt/format.h>

namespace turn {

namespace {

// Every refusal here comes before the request proved anything, so its answer draws on the
// source's reply budget.
std::unexpected<Refusal> refuse(Refusal r) {
  r.unauthenticated = true;
  return std::unexpected(std::move(r));
}

// True when `request` carries REALM and USERNAME, the hook knows a key for them, and the
// MESSAGE-INTEGRITY verifies under it: whatever its nonce, it came from the credentials' holder.
bool signedByItsUser(const Context& ctx, const Message& request,
                     const asio::ip::udp::endpoint& client, AuthScope scope) {
  const auto realm = request.text(Attr::Realm);
  const auto username = request.text(Attr::Username);
  if (!realm || !username || !ctx.authHook) {
    return false;
  }
  const std::optional<AuthKey> key = ctx.authHook(*username, *realm, client, scope);
  return key && verifyIntegrity(request, *key).has_value();
}

}  // namespace

std::expected<AuthKey, Refusal> authenticate(const Context& ctx, const Message& request,
                                             const asio::ip::udp::endpoint& client,
                                             AuthScope scope) {
  if (!request.has(Attr::MessageIntegrity)) {
    return refuse(Refusal::challenge(401));
  }
  const auto nonce = request.text(Attr::Nonce);
  if (!nonce) {
    return refuse(Refusal::error(400, std::string(kAttributeNotFound)));
  }
  // A nonce given to another address is answered like a stale one: 438 with a fresh nonce for
  // this address, which every client follows (RFC 5389 section 10.2.2).
  if (!validNonce(ctx.nonceKey, *nonce, ctx.nowMillis(), client.address())) {
    Refusal stale = Refusal::challenge(438);
    stale.auth = AuthFailure::StaleNonce;
    // A request signed under its username's key proves its sender holds the credentials, so
    // its 438 never waits on the source's reply budget: a flood spoofed from the client's
    // address must not cut an established session off when its nonce ages out.
    if (signedByItsUser(ctx, request, client, scope)) {
      return std::unexpected(std::move(stale));
    }
    return refuse(std::move(stale));
  }
  const auto realm = request.text(Attr::Realm);
  if (!realm) {
    return refuse(Refusal::error(400, std::string(kAttributeNotFound)));
  }
  const auto username = request.text(Attr::Username);
  if (!username) {
    return refuse(Refusal::error(400, std::string(kAttributeNotFound)));
  }
  std::optional<AuthKey> key;
  if (ctx.authHook) {
    key = ctx.authHook(*username, *realm, client, scope);
  }
  if (!key) {
    return refuse(Refusal::error(400, fmt::format("{} {}", kNoSuchUser, *username)));
  }
  if (auto verified = verifyIntegrity(request, *key); !verified) {
    Refusal bad = Refusal::error(400, std::move(verified.error()));
    bad.auth = AuthFailure::BadIntegrity;
    return refuse(std::move(bad));
  }
  return std::move(*key);
}

}  // namespace turn
