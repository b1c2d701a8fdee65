#include "tests/support/tailscale/peer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/dnsmsg/dnsmsg.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/chan.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/utils/hex.h"
#include "platform/netstack/netstack.h"

namespace tests::tailscale {

namespace {

using namespace core;
using runtime::Task;

class EchoHandler final : public platform::netstack::Handler {
  public:
    explicit EchoHandler(std::map<std::string, std::string> names) : names_(std::move(names)) {}
    void NewConnection(net::ConnPtr conn, netip::AddrPort, netip::AddrPort) override {
        runtime::Spawn([](net::ConnPtr c) -> Task<void> {
            std::vector<uint8_t> buf(4096);
            for (;;) {
                net::IoResult r = co_await c->Read(buf);
                if (r.n) co_await c->Write({buf.data(), r.n});
                if (r.err) break;
            }
            c->Close();
        }(conn));
    }
    void NewPacketConnection(net::PacketConnPtr flow, netip::AddrPort, netip::AddrPort dst) override {
        runtime::Spawn([](net::PacketConnPtr f, uint16_t port, std::map<std::string, std::string> names) -> Task<void> {
            std::vector<uint8_t> buf(2048);
            for (;;) {
                net::ReadFromResult r = co_await f->ReadFrom(buf);
                if (r.err) break;
                std::vector<uint8_t> out(buf.begin(), buf.begin() + r.n);
                if (port == 53) {
                    dnsmsg::Msg q;
                    if (q.Unpack(out) || q.Question.empty()) continue;
                    dnsmsg::Msg a;
                    a.SetReply(q);
                    auto it = names.find(q.Question[0].Name);
                    if (it == names.end()) {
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

class EchoStackTun final : public wireguard::Tun {
  public:
    explicit EchoStackTun(std::map<std::string, std::string> names) : out_(runtime::GetExecutor(), 1024) {
        platform::netstack::Options o;
        o.mtu = 1280;
        o.output = [this](std::span<const uint8_t> p) {
            out_.try_send(boost::system::error_code(), std::vector<uint8_t>(p.begin(), p.end()));
        };
        stack_ = *platform::netstack::NewStack(o, std::make_shared<EchoHandler>(std::move(names)));
    }
    Task<Result<size_t>> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
        auto [ec, p] = co_await out_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return net::ErrClosed;
        std::memcpy(bufs[0].data() + offset, p.data(), p.size());
        sizes[0] = p.size();
        co_return size_t(1);
    }
    Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
        for (auto b : bufs) stack_->Input(b.subspan(offset));
        stack_->Flush();
        return bufs.size();
    }
    Error Close() override {
        out_.close();
        stack_->Close();
        return Error();
    }

  private:
    runtime::Chan<std::vector<uint8_t>> out_;
    platform::netstack::StackPtr stack_;
};

}  // namespace

Task<std::unique_ptr<EchoPeer>> EchoPeer::Start(wireguard::Key clientPub, std::string clientAllowed,
                                                std::map<std::string, std::string> dnsNames) {
    std::unique_ptr<EchoPeer> p(new EchoPeer());
    p->priv_ = wireguard::GeneratePrivateKey();
    p->pub_ = *wireguard::PublicKey(p->priv_);
    net::PacketConnPtr sock = *net::ListenUDP(*netip::ParseAddrPort("127.0.0.1:0"));
    p->port_ = sock->LocalAddr()->AddrPort()->Port();
    wireguard::UdpBind::Options bo;
    bo.open = [sock](netip::AddrPort) -> Task<Result<net::PacketConnPtr>> { co_return sock; };
    bo.reservedEnabled = false;
    wireguard::DeviceOptions o;
    o.mtu = 1280;
    p->device_ = wireguard::NewDevice(std::make_shared<EchoStackTun>(std::move(dnsNames)),
                                      std::make_shared<wireguard::UdpBind>(bo), o);
    Error err = co_await p->device_->IpcSet("private_key=" + utils::EncodeHex(p->priv_) + "\npublic_key=" +
                                            utils::EncodeHex(clientPub) + "\nallowed_ip=" + clientAllowed + "\n");
    if (err) throw std::runtime_error("echo peer: " + err.Message());
    if (Error up = co_await p->device_->Up()) throw std::runtime_error("echo peer: " + up.Message());
    co_return p;
}

std::string EchoPeer::PublicKeyBase64() const {
    return base64::Encode(base64::Encoding::kStd, {reinterpret_cast<const char*>(pub_.data()), pub_.size()});
}

void EchoPeer::Close() {
    if (device_) std::exchange(device_, nullptr)->Close();
}

EchoPeer::~EchoPeer() { Close(); }

}  // namespace tests::tailscale
