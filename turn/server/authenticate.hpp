#pragma once

// The long-term credential check of a request (RFC 5389 §10.2.2), in the relay's order.

#include <expected>

#include <asio/ip/udp.hpp>

#include "turn/auth/auth.hpp"
#include "turn/core/context.hpp"
#include "turn/core/refusal.hpp"
#include "turn/wire/message.hpp"

namespace turn {

/// Cause logged when the hook knows no key for the USERNAME, followed by a space and it.
inline constexpr std::string_view kNoSuchUser = "no such user exists";

/// Checks `request` from `client`: MESSAGE-INTEGRITY present (else a 401 challenge), NONCE
/// present (else 400) and valid (else a 438 challenge), REALM and USERNAME present (else 400),
/// a key from the hook (else 400, kNoSuchUser), and the MAC under it (else 400, its failure).
/// `scope` is what the request would act on, passed to the hook. Returns the key the answer is
/// signed with.
std::expected<AuthKey, Refusal> authenticate(const Context& ctx, const Message& request,
                                             const asio::ip::udp::endpoint& client,
                                             AuthScope scope);

}  // namespace turn
