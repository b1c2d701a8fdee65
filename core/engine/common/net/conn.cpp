/*
 * Holds the shared connection errors, the defaults that connection classes inherit, the text forms
 * of addresses and operation errors, and the exact-length read. Defaults build on the virtual
 * methods: Home follows Upstream down the wrapper chain, and SetDeadline combines the two one-way
 * setters.
 */
#include "core/engine/common/net/conn.h"

#include <cerrno>

#include "core/engine/common/runtime/task.h"

namespace core::net {

namespace {

// The Timeout override marks this as a timeout; callers need not compare the text.
class TimeoutError final : public errors::ErrorNode {
  public:
    std::string Message() const override { return "i/o timeout"; }
    bool Timeout() const override { return true; }
};

}  // namespace

const Error ErrClosed = errors::Sentinel("use of closed network connection");
const Error ErrDeadlineExceeded = errors::Sentinel(errors::Make<TimeoutError>());
const Error ErrUnsupported = errors::Sentinel("operation not supported");
const Error ErrWouldBlock = errors::Sentinel("resource temporarily unavailable");
const Error ErrDatagramTooLarge = errors::Sentinel("datagram too large");

// Accepts both forms of the failure: the sentinel and a system error carrying EMSGSIZE.
bool IsDatagramTooLarge(const Error& err) {
    if (errors::Is(err, ErrDatagramTooLarge)) return true;
    const auto* sys = errors::As<errors::SysError>(err);
    return sys && sys->Code() == EMSGSIZE;
}

Task<Error> Conn::WaitReadable() { co_return ErrUnsupported; }
IoResult Conn::TryRead(std::span<uint8_t>) { return IoResult{0, ErrUnsupported}; }
// Recurses until a layer overrides Home or the chain ends, which gives null.
runtime::Loop* Conn::Home() const {
    ConnPtr up = Upstream();
    return up ? up->Home() : nullptr;
}

std::string IPAddr::String() const {
    if (ap_.Address().Is4()) return ap_.String();  // the same text, in one piece
    std::string host = ap_.Address().IsValid() ? ap_.Address().String() : std::string();
    return netip::JoinHostPort(host, std::to_string(ap_.Port()));
}

AddrPtr TCPAddr(netip::AddrPort ap) { return std::make_shared<IPAddr>("tcp", std::move(ap)); }
AddrPtr UDPAddr(netip::AddrPort ap) { return std::make_shared<IPAddr>("udp", std::move(ap)); }

// A domain wins over the IP; with neither, the host is empty and only the port remains.
std::string SocksAddr::String() const {
    std::string host = IsFqdn() ? fqdn_ : addr_.IsValid() ? addr_.String() : std::string();
    return netip::JoinHostPort(host, std::to_string(port_));
}

std::optional<std::string> SocksAddr::AddrString() const {
    if (IsFqdn()) return fqdn_;
    return std::nullopt;
}

Error Conn::SetDeadline(Deadline t) {
    // Both directions are set even if the first fails; the read error is reported first.
    Error r = SetReadDeadline(t);
    Error w = SetWriteDeadline(t);
    return r ? r : w;
}

Error PacketConn::SetDeadline(Deadline t) {
    Error r = SetReadDeadline(t);
    Error w = SetWriteDeadline(t);
    return r ? r : w;
}

std::string OpError::Message() const {
    std::string s = op_;
    if (!net_.empty()) s += " " + net_;
    if (source_) s += " " + source_->String();
    if (addr_) {
        // With a source the text reads "read tcp A->B: ..."; without one, "dial tcp B: ...".
        s += source_ ? "->" : " ";
        s += addr_->String();
    }
    s += ": " + err_.Message();
    return s;
}

Error NewOpError(std::string op, std::string net, AddrPtr source, AddrPtr addr, Error err) {
    return errors::Make<OpError>(std::move(op), std::move(net), std::move(source), std::move(addr),
                                 std::move(err));
}

Task<IoResult> ReadFull(Conn& c, std::span<uint8_t> p) {
    size_t got = 0;
    while (got < p.size()) {
        IoResult r = co_await c.Read(p.subspan(got));
        got += r.n;
        if (r.err) {
            // An error arriving with the last byte is dropped, because the request was met.
            if (got == p.size()) co_return IoResult{got, {}};
            if (errors::Is(r.err, errors::ErrEOF) && got > 0)
                co_return IoResult{got, errors::ErrUnexpectedEOF};
            co_return IoResult{got, r.err};
        }
        // Zero bytes without an error would otherwise loop forever. An empty p never gets here and
        // succeeds without reading.
        if (r.n == 0) co_return IoResult{got, errors::ErrUnexpectedEOF};
    }
    co_return IoResult{got, {}};
}

}  // namespace core::net
