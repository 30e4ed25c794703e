/*
 * Implements the bare forwarder as one single-threaded loop over a Poller, where the listening
 * socket's tag has all bits set and each relayed socket's tag is its session's index in sessions_.
 * Client datagrams that are ChannelData or Send indications go out through the client's relayed
 * socket, and requests are answered on the spot. Datagrams arriving on a relayed socket are
 * wrapped in a ChannelData header or a Data indication and sent from the listening socket to the
 * session's client. Receive slots keep free bytes before and after each payload, so headers and
 * padding are written in place without copying the payload, and no session is closed during a run.
 */
#include "bench/forwarder.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "turn/wire/message.hpp"

namespace bench {
namespace {

constexpr std::size_t kBatch = 64;
constexpr std::size_t kHeadroom = 64;  // room before a payload for a Data indication's header
// With kHeadroom and 4 bytes kept for padding, each slot receives up to 2048 − 64 − 4 = 1980
// bytes.
constexpr std::size_t kBufferSize = 2048;
// No session index can have all bits set, so this tag never collides with a relayed socket's.
constexpr std::uint64_t kListenTag = ~std::uint64_t{0};
// The nonce sent is this text without its terminating NUL.
constexpr std::uint8_t kNoncePrefix[] = "bench-forwarder";

// channel is 0 until a ChannelBind arrives; channelPeer is the peer that channel's datagrams go to
// and come from.
struct Session {
  Fd relay = kNoFd;
  Endpoint client;
  std::uint16_t relayedPort = 0;
  std::uint16_t channel = 0;
  Endpoint channelPeer;
};

std::uint64_t clientKey(const Endpoint& ep) {
  const auto a = turn::normalize(ep.address());
  std::uint64_t ip = 0;
  if (a.is_v4()) {
    ip = a.to_v4().to_uint();
  } else {
    const auto b = a.to_v6().to_bytes();
    for (std::size_t i = 0; i < 16; ++i) {
      ip = ip * 131 + b[i];
    }
  }
  return ip << 16 | ep.port();
}

class Forwarder {
 public:
  explicit Forwarder(const ForwarderOptions& options)
      : options_(options),
        // Empty when MD5 fails: the relay then refuses every request, and the run reports it.
        key_(turn::longTermKey(options.username, options.realm, options.password)
                 .value_or(turn::Bytes{})) {
    for (auto& b : rx_) {
      b.resize(kBufferSize);
    }
  }

  std::expected<void, std::string> run() {
    auto listen = openUdp(options_.listen, options_.bufferBytes);
    if (!listen) {
      return std::unexpected("listen: " + listen.error());
    }
    // Sessions opened while answering requests register their sockets through poller_ during the
    // loop below.
    listen_ = *listen;
    auto poller = Poller::create();
    if (!poller) {
      return std::unexpected(poller.error());
    }
    poller_ = &*poller;
    if (auto w = poller->watch(listen_, kListenTag); !w) {
      return std::unexpected(w.error());
    }
    std::printf("ready %u\n", localEndpoint(listen_).port());
    std::fflush(stdout);
    // The deadline is checked only between waits, so a run can overshoot maxRun by up to 200 ms
    // plus the work of one wait.
    const auto end = std::chrono::steady_clock::now() + options_.maxRun;
    std::array<std::uint64_t, 512> tags{};
    while (std::chrono::steady_clock::now() < end) {
      const std::size_t n = poller->wait(tags, std::chrono::milliseconds(200));
      for (std::size_t k = 0; k < n; ++k) {
        if (tags[k] == kListenTag) {
          fromClients();
        } else {
          fromPeers(static_cast<std::size_t>(tags[k]));
        }
      }
    }
    return {};
  }

 private:
  std::array<Packet, kBatch> receiveInto() {
    std::array<Packet, kBatch> in;
    for (std::size_t j = 0; j < kBatch; ++j) {
      // Leaves kHeadroom bytes in front of each payload for a header and 4 bytes after it for
      // padding to a multiple of four.
      in[j] = receiveSlot(rx_[j].data() + kHeadroom, rx_[j].size() - kHeadroom - 4);
    }
    return in;
  }

  void fromClients() {
    for (;;) {
      auto in = receiveInto();
      auto got = receiveBatch(listen_, in);
      if (!got || *got == 0) {
        return;
      }
      std::size_t out = 0;
      for (std::size_t j = 0; j < *got; ++j) {
        Packet& p = in[j];
        const turn::ByteView dgram(p.data, p.size);
        // ChannelData is forwarded only when the sender has a session whose bound channel matches;
        // its payload goes out from the receive buffer untouched.
        if (auto cd = turn::classifyChannelData(dgram)) {
          Session* s = find(p.peer);
          if (s == nullptr || cd->channel != s->channel) {
            continue;
          }
          toPeers_[out] = {s->relay, outgoing(const_cast<std::uint8_t*>(cd->data.data()),
                                              cd->data.size(), s->channelPeer)};
          ++out;
          continue;
        }
        // msg_ is reused for every datagram, and answer() reads the request from it.
        if (!turn::decode(dgram, msg_)) {
          continue;
        }
        if (msg_.cls == turn::Class::Indication && msg_.method == turn::Method::Send) {
          Session* s = find(p.peer);
          const auto* to = msg_.find(turn::Attr::XorPeerAddress);
          const auto* data = msg_.find(turn::Attr::Data);
          if (s == nullptr || to == nullptr || data == nullptr) {
            continue;
          }
          // The peer address is unXORed with this message's transaction ID, and the DATA value
          // goes straight from the receive buffer to that peer.
          auto peer = turn::decodeXorAddress(to->value, msg_.transactionId);
          if (!peer) {
            continue;
          }
          toPeers_[out] = {s->relay, outgoing(const_cast<std::uint8_t*>(data->value.data()),
                                              data->value.size(), *peer)};
          ++out;
          continue;
        }
        // Only requests get an answer; success and error responses from clients are dropped.
        if (msg_.cls == turn::Class::Request) {
          answer(p.peer);
        }
      }
      // One batched send per run of datagrams for the same relayed socket.
      std::size_t i = 0;
      // Groups consecutive entries with the same relay socket, without sorting, so datagrams
      // alternating between two sessions cost one send each; the entries point into rx_ and must
      // be sent before the next receive refills it.
      while (i < out) {
        std::size_t j = i;
        std::array<Packet, kBatch> batch;
        while (j < out && toPeers_[j].first == toPeers_[i].first) {
          batch[j - i] = toPeers_[j].second;
          ++j;
        }
        (void)sendBatch(toPeers_[i].first, std::span(batch.data(), j - i));
        i = j;
      }
      // A short batch means the listening socket is drained.
      if (*got < kBatch) {
        return;
      }
    }
  }

  void fromPeers(std::size_t index) {
    Session& s = sessions_[index];
    for (;;) {
      auto in = receiveInto();
      auto got = receiveBatch(s.relay, in);
      if (!got || *got == 0) {
        return;
      }
      std::size_t out = 0;
      for (std::size_t j = 0; j < *got; ++j) {
        Packet& p = in[j];
        // A datagram cut short by the slot's capacity is dropped rather than forwarded.
        if (p.truncated) {
          continue;
        }
        // Datagrams from the bound channel's peer get the 4-byte ChannelData header; any other
        // sender's get a Data indication.
        const bool channel = s.channel != 0 && p.peer == s.channelPeer;
        const std::size_t n = p.size;
        // Zero-fills the reserved tail up to a multiple of four, e.g. 101 bytes are padded to 104
        // with 3 zeros.
        const std::size_t padded = (n + 3) & ~std::size_t{3};
        std::memset(p.data + n, 0, padded - n);
        std::uint8_t* h;
        if (channel) {
          // The header goes into the headroom directly before the payload, so the datagram is
          // contiguous.
          h = p.data - 4;
          h[0] = static_cast<std::uint8_t>(s.channel >> 8);
          h[1] = static_cast<std::uint8_t>(s.channel);
          h[2] = static_cast<std::uint8_t>(n >> 8);
          h[3] = static_cast<std::uint8_t>(n);
        } else {
          // Data indication: header, XOR-PEER-ADDRESS (IPv4), DATA.
          h = p.data - 36;
          // The length counts the 12-byte XOR-PEER-ADDRESS attribute, DATA's 4-byte attribute
          // header and the padded payload, e.g. 100 bytes give 116; with the 20-byte message
          // header that makes the 36 bytes written in front.
          const std::size_t length = 12 + 4 + padded;
          // The address is XORed with the magic cookie and the port with the cookie's top 16 bits,
          // as XOR-PEER-ADDRESS encodes them.
          const std::uint32_t ip = p.peer.address().to_v4().to_uint() ^ turn::kMagicCookie;
          const std::uint16_t port = p.peer.port() ^ (turn::kMagicCookie >> 16);
          const std::uint8_t header[36] = {
              0x00, 0x17, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length),
              0x21, 0x12, 0xA4, 0x42,
              // transaction ID: a counter, filled in below
              0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x12, 0x00, 0x08, 0x00, 0x01,
              static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port),
              static_cast<std::uint8_t>(ip >> 24), static_cast<std::uint8_t>(ip >> 16),
              static_cast<std::uint8_t>(ip >> 8), static_cast<std::uint8_t>(ip), 0x00, 0x13,
              static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
          std::memcpy(h, header, sizeof header);
          // The first 8 of the 12 transaction ID bytes take a running counter in host byte order,
          // so each indication carries a different ID; the last 4 stay zero.
          ++indications_;
          std::memcpy(h + 8, &indications_, sizeof indications_);
        }
        // The datagram runs from the header to the end of the padded payload.
        toClients_[out] = outgoing(h, static_cast<std::size_t>(p.data + padded - h), s.client);
        ++out;
      }
      (void)sendBatch(listen_, std::span(toClients_.data(), out));
      if (*got < kBatch) {
        return;
      }
    }
  }

  // Returns a pointer into sessions_, which stays valid only until open() adds another session.
  Session* find(const Endpoint& client) {
    auto it = byClient_.find(clientKey(client));
    return it == byClient_.end() ? nullptr : &sessions_[it->second];
  }

  // Sends whatever answer() last built in reply_ as one datagram from the listening socket.
  void reply(const Endpoint& to) {
    Packet p = outgoing(reply_.data(), reply_.size(), to);
    (void)sendBatch(listen_, std::span(&p, 1));
  }

  // Binding is answered without authentication. Any other request lacking MESSAGE-INTEGRITY gets
  // 401 with the fixed nonce and the realm; one that has it is not verified, and the success
  // answer is signed with key_.
  void answer(const Endpoint& from) {
    const auto method = msg_.method;
    const auto& id = msg_.transactionId;
    if (method == turn::Method::Binding) {
      turn::MessageBuilder(reply_, method, turn::Class::Success, id)
          .addXorAddress(turn::Attr::XorMappedAddress, from);
      return reply(from);
    }
    if (!msg_.has(turn::Attr::MessageIntegrity)) {
      turn::MessageBuilder(reply_, method, turn::Class::Error, id)
          .addErrorCode(401)
          .add(turn::Attr::Nonce, turn::ByteView(kNoncePrefix, sizeof kNoncePrefix - 1))
          .addText(turn::Attr::Realm, options_.realm);
      return reply(from);
    }
    Session* s = find(from);
    turn::MessageBuilder b(reply_, method, turn::Class::Success, id);
    switch (method) {
      case turn::Method::Allocate: {
        // A repeated Allocate reuses the client's session and so returns the same relayed port; a
        // socket that cannot be opened gets a 508 answer.
        if (s == nullptr) {
          s = open(from);
          if (s == nullptr) {
            turn::MessageBuilder(reply_, method, turn::Class::Error, id).addErrorCode(508);
            return reply(from);
          }
        }
        b.addXorAddress(turn::Attr::XorRelayedAddress,
                        Endpoint(options_.advertised, s->relayedPort))
            .addU32(turn::Attr::Lifetime, 600)
            .addXorAddress(turn::Attr::XorMappedAddress, from);
        break;
      }
      case turn::Method::ChannelBind: {
        const auto* number = msg_.find(turn::Attr::ChannelNumber);
        const auto* peer = msg_.find(turn::Attr::XorPeerAddress);
        // A ChannelBind without a session or with missing or short attributes is dropped with no
        // answer.
        if (s == nullptr || number == nullptr || number->value.size() < 2 || peer == nullptr) {
          return;
        }
        auto ep = turn::decodeXorAddress(peer->value, id);
        if (!ep) {
          return;
        }
        // The channel number is the attribute's first two bytes, most significant first.
        s->channel = static_cast<std::uint16_t>(number->value[0] << 8 | number->value[1]);
        s->channelPeer = turn::normalize(*ep);
        break;
      }
      case turn::Method::CreatePermission:
        if (s == nullptr) {
          return;
        }
        break;
      // Refresh is answered with a lifetime of 600 even when the client has no session.
      case turn::Method::Refresh:
        b.addU32(turn::Attr::Lifetime, 600);
        break;
      default:
        return;
    }
    if (!b.addIntegrity(key_)) {
      return;  // an answer that cannot be signed is not sent
    }
    reply(from);
  }

  // The relayed socket binds to any IPv4 address on a port the system picks, which is read back
  // for XOR-RELAYED-ADDRESS.
  Session* open(const Endpoint& client) {
    auto fd = openUdp(Endpoint(asio::ip::address_v4::any(), 0), options_.bufferBytes);
    if (!fd) {
      return nullptr;
    }
    // The index the session will have becomes its poller tag, so it is taken before push_back.
    const std::size_t index = sessions_.size();
    if (!poller_->watch(*fd, index)) {
      closeFd(*fd);
      return nullptr;
    }
    Session s;
    s.relay = *fd;
    s.client = turn::normalize(client);
    s.relayedPort = localEndpoint(*fd).port();
    sessions_.push_back(s);
    byClient_.emplace(clientKey(client), index);
    return &sessions_.back();
  }

  const ForwarderOptions& options_;
  turn::Bytes key_;
  Fd listen_ = kNoFd;
  Poller* poller_ = nullptr;  // not owned; lives in run()
  std::vector<Session> sessions_;
  std::unordered_map<std::uint64_t, std::size_t> byClient_;
  // Shared by fromClients and fromPeers; the Packets queued for sending point into these buffers.
  std::array<std::vector<std::uint8_t>, kBatch> rx_;
  std::array<std::pair<Fd, Packet>, kBatch> toPeers_;
  std::array<Packet, kBatch> toClients_;
  turn::Message msg_;
  turn::Bytes reply_;
  // Counter stamped into each Data indication's transaction ID.
  std::uint64_t indications_ = 0;
};

}  // namespace

std::expected<void, std::string> runForwarder(const ForwarderOptions& options) {
  return Forwarder(options).run();
}

}  // namespace bench
