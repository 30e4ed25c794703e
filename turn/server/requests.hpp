#pragma once

// Where a STUN request is answered: Binding, Allocate, Refresh, CreatePermission and
// ChannelBind. Each method takes the decoded request and builds its answer; nothing here reads
// or writes a socket, so the reader decides when the answer goes out.

#include <expected>
#include <memory>
#include <utility>
#include <vector>

#include <asio/ip/udp.hpp>

#include "turn/core/context.hpp"
#include "turn/core/refusal.hpp"
#include "turn/policy/relay_policy.hpp"
#include "turn/relay/allocation_table.hpp"
#include "turn/wire/message.hpp"

namespace turn {

/// Answers the requests of one TURN socket against its allocation table.
class Requests {
 public:
  /// `ctx` and `table` are not owned and outlive this object; `peerRule` judges every peer of
  /// a CreatePermission or ChannelBind. Without `replyBudget`, unauthenticated answers are not
  /// rationed: on a connection, no spoofed source got through the handshake.
  Requests(const Context& ctx, AllocationTable& table, PeerRule peerRule,
           bool replyBudget = true);

  /// True for the methods whose requests handle() answers.
  static bool answers(Method m);

  /// Handles `request` from `client`, a request of a method answers() accepts, and builds what
  /// goes back into `answer` (cleared first). Success: `answer` holds the answer to send.
  /// Refusal: `answer` holds the challenge or error answer the refusal names, if any. An answer
  /// given before authentication succeeds (a Binding success, a challenge, an error of the
  /// credential check) draws on the source's reply budget; once that is spent the refusal is
  /// Refusal::dropped(), nothing is built, and the drop is counted with the refusals.
  std::expected<void, Refusal> handle(const Message& request,
                                      const asio::ip::udp::endpoint& client, Bytes& answer);

 private:
  using Result = std::expected<void, Refusal>;

  Result binding(const Message& request, const asio::ip::udp::endpoint& client, Bytes& answer);
  Result allocate(const Message& request, const asio::ip::udp::endpoint& client, Bytes& answer);
  Result refresh(const Message& request, const asio::ip::udp::endpoint& client, Bytes& answer);
  Result createPermission(const Message& request, const asio::ip::udp::endpoint& client,
                          Bytes& answer);
  Result channelBind(const Message& request, const asio::ip::udp::endpoint& client,
                     Bytes& answer);
  /// The allocation of `client` and the key its request is signed with, for the methods that
  /// act on an existing allocation. Refusal: no allocation (unanswered, logged), or the
  /// credential check's.
  std::expected<std::pair<std::shared_ptr<Allocation>, AuthKey>, Refusal> allocationAndKey(
      const Message& request, const asio::ip::udp::endpoint& client);
  /// Builds the answer a challenge or error refusal names into `answer`; a challenge's nonce is
  /// made for `client`. A challenge whose nonce cannot be made becomes an unanswered refusal
  /// naming why.
  Refusal answerRefusal(Refusal refusal, const Message& request,
                        const asio::ip::udp::endpoint& client, Bytes& answer) const;
  /// Takes one unauthenticated answer from the budget of `client`. False, and the drop counted,
  /// when the budget is spent.
  bool spendReply(const asio::ip::udp::endpoint& client);
  /// Logs that `client` may not reach `peer` under the peer rule, at info level.
  void logDenied(const asio::ip::udp::endpoint& client, const asio::ip::address& peer) const;
  /// Counts a refusal of `kind` for `client` and answers `code`; `cause` is logged when the
  /// client's log gate is open, and the answer goes back either way.
  Refusal limitRefusal(Refused kind, int code, const asio::ip::udp::endpoint& client,
                       std::string cause);
  /// 441 when `request` is signed under another username than the one `allocation` was made
  /// under.
  static std::expected<void, Refusal> sameUser(const Message& request,
                                               const Allocation& allocation);

  const Context& ctx_;
  AllocationTable& table_;
  PeerRule peerRule_;
  std::vector<asio::ip::udp::endpoint> peers_;  // the peers of one CreatePermission
  ReplyBudget replyBudget_;
};

/// Signs the message `b` builds with MESSAGE-INTEGRITY under `key`. Error: the MAC's failure,
/// as an unanswered refusal, since an answer that cannot be signed is not sent.
std::expected<void, Refusal> sign(MessageBuilder& b, ByteView key);

}  // namespace turn
