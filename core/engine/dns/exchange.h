#pragma once

// One query on an open connection, as the plain and the TLS clients send it: the same settings for
// every query (4096 bytes of UDP answer unless the query's EDNS record asks for more, and one 5 s
// limit for the write and the read together).

#include <cstdint>
#include <optional>
#include <span>

#include "core/engine/common/net/conn.h"
#include "core/engine/dns/client.h"

namespace core::dns {

// What one exchange gave: a message (possibly only partly read) and an error, or both.
struct Exchanged {
    std::optional<Msg> msg;
    Error err;
};

// The UDP answer size for the query.
size_t exchangeUDPSize(const Msg& m);

// Over UDP replies with another id are skipped; over a stream (2-byte length framing) such a reply
// fails the exchange.
Task<Exchanged> exchangeOn(net::Conn& conn, std::span<const uint8_t> query, uint16_t id, bool udp,
                           size_t udpSize);

}  // namespace core::dns
