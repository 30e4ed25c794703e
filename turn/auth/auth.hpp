#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <asio/ip/udp.hpp>

namespace turn {

/// The long-term credential key that authenticates a request (RFC 5389 §15.4).
using AuthKey = std::vector<std::uint8_t>;

/// What an authenticated request would act on, so that a hook may treat keeping an allocation
/// alive apart from starting one.
enum class AuthScope {
  NewAllocation,       // an Allocate, or a request from a 5-tuple that holds no allocation
  ExistingAllocation,  // a Refresh, CreatePermission or ChannelBind on the 5-tuple's allocation
};

/// Asked for every authenticated request once its NONCE, REALM and USERNAME are present: the
/// USERNAME and REALM values exactly as received, the client's transport address and what the
/// request would act on. Returns the key under which MESSAGE-INTEGRITY is checked, or nothing
/// to refuse the request. Called on the TURN socket's reader only, so it must not block.
using AuthHook = std::function<std::optional<AuthKey>(std::string_view username,
                                                      std::string_view realm,
                                                      const asio::ip::udp::endpoint& client,
                                                      AuthScope scope)>;

}  // namespace turn
