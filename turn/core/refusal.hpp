#pragma once

// How request handling says no: what goes back to the client, and what the reader logs.

#include <string>
#include <string_view>

#include "turn/policy/counters.hpp"

namespace turn {

/// Causes logged for malformed requests and indications.
inline constexpr std::string_view kAttributeNotFound = "attribute not found";
inline constexpr std::string_view kAttributeSizeInvalid = "attribute size is invalid";

/// A request that got no success answer.
struct Refusal {
  enum class Kind {
    /// Answered with a 401 or 438 challenge carrying a fresh NONCE and the REALM; nothing is
    /// logged, since every client starts this way.
    Challenge,
    /// Answered with ERROR-CODE `code` (and UNKNOWN-ATTRIBUTES for 420); `cause` is logged.
    Error,
    /// Nothing goes back; `cause` is logged.
    Unanswered,
  };

  Kind kind = Kind::Unanswered;
  /// The ERROR-CODE of a challenge or an error answer.
  int code = 0;
  /// What the log line says after "failed to handle <method>-<class> from <client>: ".
  std::string cause;
  /// An error answer that is not logged, because a limit's log gate already kept it quiet; or
  /// no answer and nothing logged, for a request dropped by the reply budget.
  bool quiet = false;
  /// Refused before authentication succeeded, so the answer draws on the source's reply
  /// budget: anyone can send such a request, from any address they claim.
  bool unauthenticated = false;
  /// The credential check's own reason for the refusal, for the counters.
  AuthFailure auth = AuthFailure::None;

  /// A challenge with `code` (401 or 438).
  static Refusal challenge(int code) { return {Kind::Challenge, code, {}}; }
  /// An error answer with `code`, logging `cause`.
  static Refusal error(int code, std::string cause) {
    return {Kind::Error, code, std::move(cause)};
  }
  /// An error answer with `code` and nothing logged.
  static Refusal quietError(int code) { return {Kind::Error, code, {}, true}; }
  /// No answer, logging `cause`.
  static Refusal unanswered(std::string cause) { return {Kind::Unanswered, 0, std::move(cause)}; }
  /// No answer and nothing logged: the source has spent its reply budget.
  static Refusal dropped() { return {Kind::Unanswered, 0, {}, true}; }
};

}  // namespace turn
