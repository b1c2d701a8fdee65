#pragma once

// The sniffers (HTTP, TLS, QUIC), their errors, and the dispatcher's settings and maker. The
// sniffers are stateless over the bytes they are given, except the QUIC one, which works only
// through the sending wrapper it puts around a UDP flow.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/utils/ranges.h"
#include "core/engine/component/sniffer/dispatcher.h"
#include "core/engine/constant/network.h"
#include "core/engine/constant/rule.h"
#include "core/engine/constant/sniffer/kinds.h"
#include "core/engine/constant/sniffer/sniffer.h"

namespace core::sniffer {

using PortRanges = std::vector<utils::Range<uint16_t>>;
using DomainMatchers = std::vector<std::shared_ptr<const constant::DomainMatcher>>;
using IpMatchers = std::vector<std::shared_ptr<const constant::IpMatcher>>;

extern const Error ErrUnsupportedSniffer;    // "unsupported sniffer"
extern const Error ErrAllSniffersFailed;     // "all sniffer failed"
extern const Error ErrNotEnoughInformation;  // "not enough information for making a decision"
extern const Error ErrNotHTTP;               // "not an HTTP"
extern const Error ErrHostIsIP;              // "host is ip"
extern const Error ErrNotQUIC;               // "not QUIC"
extern const Error ErrNotQUICInitial;        // "not QUIC initial packet"
extern const Error ErrQUICDecryptionFailed;  // "QUIC decryption failed"
extern const Error ErrNotTLSHeader;          // "not TLS header"
extern const Error ErrNotClientHello;        // "not client hello"
extern const Error ErrShortBuffer;           // "short buffer"

// A plausible beginning that is too short: length is how many bytes from the start of the data
// the sniffer needs before it can decide. Unwraps to ErrNotEnoughInformation.
class errNeedAtLeastData final : public errors::ErrorNode {
  public:
    errNeedAtLeastData(size_t length, Error err) : length(length), err(std::move(err)) {}
    std::string Message() const override;
    std::span<const Error> Unwrap() const override { return {&err, 1}; }

    const size_t length;
    const Error err;
};
// An errNeedAtLeastData for n bytes.
Error NeedAtLeast(size_t n);
// The length a need-more error asks for; 0 when err is none.
size_t NeededLength(const Error& err);

struct SnifferConfig {
    bool OverrideDest = false;
    PortRanges Ports;
};

struct Config {
    bool Enable = false;
    std::map<constant::sniffer::Type, SnifferConfig> Sniffers;
    DomainMatchers ForceDomain;
    IpMatchers SkipSrcAddress;
    IpMatchers SkipDstAddress;
    DomainMatchers SkipDomain;
    bool ForceDnsMapping = false;
    bool ParsePureIp = false;
};

// Ports and network shared by every sniffer.
class BaseSniffer : public constant::sniffer::Sniffer {
  public:
    BaseSniffer(PortRanges ports, constant::NetWork network)
        : ports_(std::move(ports)), supportNetworkType_(network) {}
    std::string Protocol() const override { return "unknown"; }
    Result<std::string> SniffData(std::span<const uint8_t> data) const override;
    constant::NetWork SupportNetwork() const override { return supportNetworkType_; }
    // True for an empty list or a port inside any range (both ends included).
    bool SupportPort(uint16_t port) const override;

  private:
    PortRanges ports_;
    constant::NetWork supportNetworkType_;
};

// Host of an HTTP/1.x request, or :authority/host of a clear-text HTTP/2 connection.
class HTTPSniffer final : public BaseSniffer {
  public:
    explicit HTTPSniffer(PortRanges ports) : BaseSniffer(std::move(ports), constant::NetWork::TCP) {}
    std::string Protocol() const override { return "http"; }
    Result<std::string> SniffData(std::span<const uint8_t> data) const override;
};

// Server name of a TLS ClientHello.
class TLSSniffer final : public BaseSniffer {
  public:
    explicit TLSSniffer(PortRanges ports) : BaseSniffer(std::move(ports), constant::NetWork::TCP) {}
    std::string Protocol() const override { return "tls"; }
    Result<std::string> SniffData(std::span<const uint8_t> data) const override;
};

// Server name from a flow's QUIC Initial packets; works only through WrapperSender.
class QUICSniffer final : public BaseSniffer, public constant::sniffer::MultiPacketSniffer {
  public:
    explicit QUICSniffer(PortRanges ports) : BaseSniffer(std::move(ports), constant::NetWork::UDP) {}
    std::string Protocol() const override { return "quic"; }
    Result<std::string> SniffData(std::span<const uint8_t> data) const override;
    constant::PacketSenderPtr WrapperSender(constant::PacketSenderPtr sender,
                                            constant::sniffer::ReplaceDomain replace) override;
};

// The server name of the ClientHello in the TLS records at the start of data.
Result<std::string> SniffTLS(std::span<const uint8_t> data);
// The server name of one ClientHello handshake message (type byte first); possibly empty.
Result<std::string> ReadClientHello(std::span<const uint8_t> msg);

// TLS and HTTP for TCP (default ports 443 and 80), QUIC for UDP (443).
Result<constant::sniffer::SnifferPtr> NewSniffer(constant::sniffer::Type kind, bool overrideDest,
                                                 PortRanges ports);

// The dispatcher, or a disabled empty one with the error for a sniffer kind it does not know.
std::pair<DispatcherPtr, Error> NewDispatcher(const Config& config);

// A valid host name as the dispatcher takes one: 1 to 253 characters (254 with a final dot) of
// labels of letters, digits, "_" and "-", no label starting or ending with "-", not digits only.
bool IsValidHostName(std::string_view name);

}  // namespace core::sniffer
