/*
 * Learns the DNS servers a DHCP server offers on one interface; only a discover message is sent,
 * so no lease is taken. ResolveDNSFromDHCP opens a socket bound to the device, starts
 * receiveOffer, broadcasts the discover and waits for the offer or an error from the wait. The two
 * coroutines share an Offer: the receiver sets dns before it fires done, and the caller reads dns
 * only after the wait succeeds. ToBytes and FromBytes convert between Message and the wire layout.
 */
#include "core/engine/component/dhcp/dhcp.h"

#include <cstring>
#include <random>

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/engine/common/net/socket.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/start.h"
#include "core/engine/component/iface/iface.h"

namespace core::dhcp {

const Error ErrNotResponding = errors::Sentinel("DHCP not responding");
const Error ErrNotFoundDNSOpt = errors::Sentinel("DNS option not found");

namespace {

// Parse failures from FromBytes; receiveOffer skips such packets, so these do not reach callers of
// ResolveDNSFromDHCP.
const Error errShort = errors::Sentinel("dhcpv4: message too short");
const Error errNoCookie = errors::Sentinel("dhcpv4: malformed magic cookie");
const Error errOption = errors::Sentinel("dhcpv4: malformed options");

constexpr size_t kFixedSize = 236;  // up to the magic cookie
constexpr uint8_t kCookie[4] = {99, 130, 83, 99};
constexpr size_t kReceiveBuffer = 576;

}  // namespace

std::vector<uint8_t> Message::ToBytes() const {
    std::vector<uint8_t> b(kFixedSize, 0);
    b[0] = OpCode;
    b[1] = 1;  // Ethernet
    // The hardware address field holds 16 bytes, so a longer address is cut; the copy below uses
    // this same length.
    b[2] = static_cast<uint8_t>(std::min<size_t>(ClientHWAddr.size(), 16));
    b[4] = static_cast<uint8_t>(TransactionID >> 24);
    b[5] = static_cast<uint8_t>(TransactionID >> 16);
    b[6] = static_cast<uint8_t>(TransactionID >> 8);
    b[7] = static_cast<uint8_t>(TransactionID);
    if (Broadcast) b[10] = 0x80;
    std::copy_n(ClientHWAddr.begin(), b[2], b.begin() + 28);
    b.insert(b.end(), std::begin(kCookie), std::end(kCookie));
    if (MessageType) b.insert(b.end(), {53, 1, MessageType});
    if (!ParameterRequestList.empty()) {
        b.push_back(55);
        b.push_back(static_cast<uint8_t>(ParameterRequestList.size()));
        b.insert(b.end(), ParameterRequestList.begin(), ParameterRequestList.end());
    }
    // Ends the options. With a message type and one requested option the size is 236 + 4 + 3 + 3 +
    // 1 = 247, so 53 zeros of padding follow, which FromBytes never reaches.
    b.push_back(255);
    // BOOTP relays expect at least 300 bytes.
    if (b.size() < 300) b.resize(300, 0);
    return b;
}

Result<Message> NewDiscovery(std::span<const uint8_t> hwAddr) {
    // One generator per thread, seeded once, so concurrent calls need no lock.
    thread_local std::mt19937 gen{std::random_device{}()};
    Message m;
    m.TransactionID = static_cast<uint32_t>(gen());
    // Asks the server to broadcast its offer, since this client has no leased address to be
    // reached at.
    m.Broadcast = true;
    m.ClientHWAddr.assign(hwAddr.begin(), hwAddr.end());
    m.MessageType = MessageTypeDiscover;
    m.ParameterRequestList = {OptionDomainNameServer};
    return m;
}

// Reads the fixed header, then walks the code, length, value options. Unknown codes are skipped by
// their length, and input that ends without the end marker is accepted.
Result<Message> FromBytes(std::span<const uint8_t> b) {
    if (b.size() < kFixedSize + 4) return errShort;
    if (std::memcmp(b.data() + kFixedSize, kCookie, 4) != 0) return errNoCookie;
    Message m;
    m.OpCode = b[0];
    m.TransactionID = static_cast<uint32_t>(b[4]) << 24 | static_cast<uint32_t>(b[5]) << 16 |
                      static_cast<uint32_t>(b[6]) << 8 | b[7];
    m.Broadcast = b[10] & 0x80;
    // Capped at the field's 16 bytes, whatever length the packet claims.
    size_t hlen = std::min<size_t>(b[2], 16);
    m.ClientHWAddr.assign(b.begin() + 28, b.begin() + 28 + static_cast<std::ptrdiff_t>(hlen));
    size_t pos = kFixedSize + 4;
    while (pos < b.size()) {
        uint8_t code = b[pos++];
        // Padding (0) and the end marker (255) have no length byte, so both are handled before one
        // is read.
        if (code == 0) continue;
        if (code == 255) break;
        if (pos >= b.size()) return errOption;
        size_t len = b[pos++];
        // Must precede subspan, whose behaviour is undefined when the range runs past the buffer.
        if (pos + len > b.size()) return errOption;
        std::span<const uint8_t> v = b.subspan(pos, len);
        pos += len;
        switch (code) {
            case 53:
                if (len != 1) return errOption;
                m.MessageType = v[0];
                break;
            case 55:
                m.ParameterRequestList.assign(v.begin(), v.end());
                break;
            case OptionDomainNameServer:
                // Each server takes 4 bytes, so a length of 8 gives two addresses and 6 is
                // malformed. Servers from a repeated option are appended.
                if (len % 4 != 0) return errOption;
                for (size_t i = 0; i < len; i += 4) m.DNS.push_back(netip::Addr::FromSlice(v.data() + i, 4));
                break;
            default:
                break;
        }
    }
    return m;
}

Result<net::PacketConnPtr> ListenDHCPClient(runtime::ContextPtr, const std::string& ifaceName) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return errors::FromErrno(errno);
    int one = 1;
    // Takes the code by value, because closing the socket may overwrite errno.
    auto fail = [fd](int code) {
        ::close(fd);
        return errors::FromErrno(code);
    };
    // The system's own DHCP client may hold port 68; the offers that reach this socket are read.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) return fail(errno);
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) != 0) return fail(errno);
    // Bound to the device, not to its address: broadcast offers reach only sockets on the any-address.
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifaceName.c_str(),
                     static_cast<socklen_t>(ifaceName.size())) != 0) {
        return fail(errno);
    }
    // Zero-initialised, so the address stays the any-address; 68 is the DHCP client port.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(68);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return fail(errno);
    return net::NewUDPConn(fd);
}

namespace {

// Held by shared_ptr, because the receiver may still be running when ResolveDNSFromDHCP has
// returned on a failed write or wait.
struct Offer {
    runtime::Signal done;
    std::optional<std::vector<netip::Addr>> dns;
};

// Reads until an offer carrying our transaction id arrives or the read fails. Both ways out fire
// done, so the waiting caller is released.
runtime::Task<void> receiveOffer(net::PacketConnPtr conn, uint32_t xid, std::shared_ptr<Offer> out) {
    std::vector<uint8_t> buf(kReceiveBuffer);
    for (;;) {
        net::ReadFromResult r = co_await conn->ReadFrom(buf);
        if (r.err) break;
        auto m = FromBytes(std::span<const uint8_t>(buf).first(r.n));
        // Other clients' traffic and malformed packets arrive here too; they are skipped instead
        // of ending the wait.
        if (!m || m->MessageType != MessageTypeOffer || m->TransactionID != xid) continue;
        std::vector<netip::Addr> dns;
        for (const auto& ip : m->DNS) {
            if (ip.IsValid()) dns.push_back(ip.Unmap());
        }
        // Left unset when the offer names no usable server, which the caller reports as
        // ErrNotFoundDNSOpt. A failed read ends the same way.
        if (!dns.empty()) out->dns = std::move(dns);
        break;
    }
    out->done.Fire();
}

}  // namespace

// Sends one discover and does not repeat it; how long it waits for an answer is up to ctx.
runtime::Task<Result<std::vector<netip::Addr>>> ResolveDNSFromDHCP(runtime::ContextPtr ctx,
                                                                   std::string ifaceName) {
    Result<net::PacketConnPtr> conn = ListenDHCPClient(ctx, ifaceName);
    if (!conn) co_return conn.Err();
    // Closes the socket on each co_return below, including the error paths.
    struct Closer {
        net::PacketConnPtr c;
        ~Closer() { c->Close(); }
    } closer{*conn};
    Result<iface::InterfacePtr> ifc = iface::ResolveInterface(ifaceName);
    if (!ifc) co_return ifc.Err();
    Result<Message> discovery = NewDiscovery((*ifc)->HardwareAddr);
    if (!discovery) co_return discovery.Err();
    auto offer = std::make_shared<Offer>();
    // Started before the write, so a reader is already in place when the offer comes.
    runtime::Start(receiveOffer(*conn, discovery->TransactionID, offer));
    std::vector<uint8_t> packet = discovery->ToBytes();
    net::IoResult w = co_await (*conn)->WriteTo(
        packet, net::UDPAddr(netip::AddrPort(netip::Addr::From4({255, 255, 255, 255}), 67)));
    if (w.err) co_return w.err;
    // Any error from the wait, whatever its cause, becomes ErrNotResponding.
    Error waited = co_await offer->done.Wait(ctx);
    if (waited) co_return ErrNotResponding;
    if (!offer->dns) co_return ErrNotFoundDNSOpt;
    // Moving is fine here: the receiver does not touch dns after firing done.
    co_return std::move(*offer->dns);
}

}  // namespace core::dhcp
