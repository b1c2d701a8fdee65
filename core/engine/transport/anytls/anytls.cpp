#include "core/engine/transport/anytls/anytls.h"

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/runtime/task.h"

namespace core::anytls {

std::vector<uint8_t> AuthenticationPacket(const std::array<uint8_t, 32>& passwordSha256,
                                          const padding::PaddingFactory& scheme) {
    std::vector<int64_t> sizes = scheme.GenerateRecordPayloadSizes(0);
    // Schemes are checked on the way in; a first size that is a mark or too long pads nothing.
    size_t n = sizes.empty() || sizes[0] < 0 ? 0 : size_t(sizes[0]);
    if (n > kMaxAuthPadding) n = 0;
    std::vector<uint8_t> packet(34 + n, 0);
    std::copy(passwordSha256.begin(), passwordSha256.end(), packet.begin());
    packet[32] = uint8_t(n >> 8);
    packet[33] = uint8_t(n);
    return packet;
}

std::shared_ptr<Client> Client::NewClient(runtime::ContextPtr ctx, ClientOptions options) {
    std::shared_ptr<Client> c(new Client());
    crypto::Digest(crypto::Hash::SHA256,
                   {std::span(reinterpret_cast<const uint8_t*>(options.Password.data()), options.Password.size())},
                   c->passwordSha256_.data());
    c->tlsConfig_ = std::move(options.TLSConfig);
    c->dialer_ = std::move(options.Dialer);
    c->server_ = std::move(options.Server);
    c->padding_ = std::make_shared<padding::SchemeRef>();
    Client* raw = c.get();  // the session client dies with this client
    c->sessionClient_ = session::Client::New(
        std::move(ctx), [raw](runtime::ContextPtr ctx) { return raw->createOutboundTLSConnection(std::move(ctx)); },
        c->padding_, std::move(options.ClientMetadata), options.IdleSessionCheckInterval,
        options.IdleSessionTimeout, options.MinIdleSession, options.DisableReuse);
    return c;
}

Client::~Client() { (void)Close(); }

Task<Result<net::ConnPtr>> Client::createOutboundTLSConnection(runtime::ContextPtr ctx) {
    Result<net::ConnPtr> raw = co_await dialer_->DialContext(ctx, "tcp", server_);
    if (!raw) co_return raw.Err();
    std::vector<uint8_t> packet = AuthenticationPacket(passwordSha256_, *padding_->Load());
    Result<net::ConnPtr> secured = co_await vmess::StreamTLSConn(ctx, *raw, tlsConfig_);
    if (!secured) {
        (void)(*raw)->Close();
        co_return secured.Err();
    }
    net::IoResult w = co_await (*secured)->Write(packet);
    if (w.err) {
        (void)(*secured)->Close();
        co_return w.err;
    }
    co_return secured;
}

Task<Result<net::ConnPtr>> Client::CreateProxy(runtime::ContextPtr ctx, std::span<const uint8_t> destination) {
    std::vector<uint8_t> target(destination.begin(), destination.end());  // outlives the caller's view
    Result<session::StreamPtr> stream = co_await sessionClient_->CreateStream(ctx);
    if (!stream) co_return stream.Err();
    net::IoResult w = co_await (*stream)->Write(target);
    if (w.err) {
        (void)(*stream)->Close();
        co_return w.err;
    }
    co_return net::ConnPtr(std::move(*stream));
}

Error Client::Close() { return sessionClient_ ? sessionClient_->Close() : Error(); }

}  // namespace core::anytls
