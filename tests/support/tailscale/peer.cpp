/*
 * Start binds a loopback UDP socket, puts a WireGuard device on it and gives the device a
 * userspace stack whose handler echoes or answers DNS. The device reaches its socket through one
 * of two binds: a plain UDP one, or one from Paths when a relay is given. The client is the sole
 * configured peer in both cases. What a client sends through the tunnel comes out in the handler,
 * and replies go back the same way. Close must end the device before the paths its bind came from.
 */
#include "tests/support/tailscale/peer.h"

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/dnsmsg/dnsmsg.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/utils/hex.h"
#include "platform/netstack/netstack.h"
#include "tests/support/eventually.h"
#include "tests/support/wireguard/stack_tun.h"

namespace tests::tailscale {

namespace {

using namespace core;
using runtime::Task;

// Echoes streams, answers DNS for its names on port 53 and echoes every other datagram.
class EchoHandler final : public tests::support::StreamEchoHandler {
  public:
    explicit EchoHandler(std::map<std::string, std::string> names) : names_(std::move(names)) {}
    void NewPacketConnection(net::PacketConnPtr flow, netip::AddrPort, netip::AddrPort dst) override {
        // The lambda captures nothing and takes all it needs as parameters: these are copied into
        // the coroutine's frame, while captures would die with the lambda object as soon as this
        // statement ends. Copying the names also frees the task from the handler's lifetime.
        runtime::Spawn([](net::PacketConnPtr f, uint16_t port, std::map<std::string, std::string> names) -> Task<void> {
            std::vector<uint8_t> buf(2048);
            for (;;) {
                net::ReadFromResult r = co_await f->ReadFrom(buf);
                if (r.err) break;
                std::vector<uint8_t> out(buf.begin(), buf.begin() + r.n);
                if (port == 53) {
                    dnsmsg::Msg q;
                    // A datagram to port 53 that does not unpack, or asks nothing, gets no reply,
                    // and the loop goes on to the next one.
                    if (q.Unpack(out) || q.Question.empty()) continue;
                    dnsmsg::Msg a;
                    a.SetReply(q);
                    // Compared as exact strings, so the map's keys must be spelled just as the
                    // unpacked question spells its name.
                    auto it = names.find(q.Question[0].Name);
                    if (it == names.end()) {
                        // Only an unknown name is a name error. A known name asked for another
                        // type, such as AAAA, takes neither branch and gets a reply with no
                        // records.
                        a.Rcode = dnsmsg::RcodeNameError;
                    } else if (q.Question[0].Qtype == dnsmsg::TypeA) {
                        a.Answer.push_back(dnsmsg::NewA({q.Question[0].Name, dnsmsg::TypeA, dnsmsg::ClassINET, 60},
                                                        *netip::ParseAddr(it->second)));
                    }
                    out = *a.Pack();
                }
                co_await f->WriteTo(out, r.addr);
            }
            f->Close();
        }(flow, dst.Port(), names_));
    }

  private:
    std::map<std::string, std::string> names_;
};


}  // namespace

Task<std::unique_ptr<EchoPeer>> EchoPeer::Start(wireguard::Key clientPub, std::string clientAllowed,
                                                std::map<std::string, std::string> dnsNames,
                                                std::optional<PeerRelay> relay) {
    std::unique_ptr<EchoPeer> p(new EchoPeer());
    p->priv_ = wireguard::GeneratePrivateKey();
    p->pub_ = *wireguard::PublicKey(p->priv_);
    net::PacketConnPtr sock = *net::ListenUDP(*netip::ParseAddrPort("127.0.0.1:0"));
    // Port 0 let the system choose, so the real port is read back here, before wrap can replace
    // the socket with one that may report its address differently.
    p->port_ = sock->LocalAddr()->AddrPort()->Port();
    std::shared_ptr<wireguard::Bind> bind;
    std::string endpoint;
    if (relay) {
        if (relay->wrap) sock = relay->wrap(sock);
        core::tailscale::PathsOptions po;
        po.privateKey = p->priv_;
        po.dial = [](runtime::ContextPtr ctx, std::string,
                     std::string address) -> Task<Result<net::ConnPtr>> {
            co_return co_await net::DialTCP(ctx, *netip::ParseAddrPort(address));
        };
        // Hands over the socket bound above instead of opening another, which keeps Port() true
        // for the paths as well.
        po.listen = [sock]() -> Task<Result<net::PacketConnPtr>> { co_return sock; };
        po.probeInterval = relay->probeInterval;
        po.log = relay->log;
        p->paths_ = core::tailscale::Paths::New(std::move(po));
        bind = p->paths_->Bind();
        const std::string home = relay->relay.ID;
        // Configure is given one peer, the client, so the front entry is the client's endpoint.
        // Its text becomes the endpoint line of the device's settings below.
        endpoint =
            "endpoint=" +
            p->paths_->Configure({relay->relay}, home, {{"client", clientPub, {}, home}}).front().String() +
            "\n";
    } else {
        // Here the endpoint line stays empty: the device learns the client's address from its
        // first valid handshake, so the client has to speak first.
        wireguard::UdpBind::Options bo;
        bo.open = [sock](netip::AddrPort) -> Task<Result<net::PacketConnPtr>> { co_return sock; };
        bo.reservedEnabled = false;
        bind = std::make_shared<wireguard::UdpBind>(bo);
    }
    wireguard::DeviceOptions o;
    o.mtu = 1280;
    p->device_ = wireguard::NewDevice(std::make_shared<tests::support::HandlerStackTun>(
                                          std::make_shared<EchoHandler>(std::move(dnsNames)), 1280),
                                      bind, o);
    // Order matters in this format: public_key opens a peer's section, and the allowed_ip and
    // endpoint lines after it belong to that peer.
    Error err = co_await p->device_->IpcSet("private_key=" + utils::EncodeHex(p->priv_) +
                                            "\npublic_key=" + utils::EncodeHex(clientPub) +
                                            "\nallowed_ip=" + clientAllowed + "\n" + endpoint);
    // Throwing destroys p, whose destructor closes the device and paths made so far.
    if (err) throw std::runtime_error("echo peer: " + err.Message());
    if (Error up = co_await p->device_->Up()) throw std::runtime_error("echo peer: " + up.Message());
    co_return p;
}

std::string EchoPeer::PublicKeyBase64() const {
    return base64::Encode(base64::Encoding::kStd, {reinterpret_cast<const char*>(pub_.data()), pub_.size()});
}

void EchoPeer::Close() {
    // The member is emptied before the call, so a second Close, such as the destructor's after an
    // explicit one, does nothing.
    if (device_) std::exchange(device_, nullptr)->Close();
    if (paths_) std::exchange(paths_, nullptr)->Close();
}

EchoPeer::~EchoPeer() { Close(); }

bool CloseAndAwaitStack(core::tailscale::Node& node, const std::function<void()>& close) {
    std::weak_ptr<platform::netstack::Tunnel> stack;
    // Only a weak reference outlives this line; a shared one would keep the stack alive and the
    // wait below could not succeed. A node without a stack leaves it empty, which counts as
    // expired at once.
    if (auto s = node.Netstack()) stack = *s;
    core::runtime::RunSync([&]() -> core::runtime::Task<void> {
        close();
        co_return;
    });
    return tests::Eventually([&] { return stack.expired(); });
}

}  // namespace tests::tailscale
