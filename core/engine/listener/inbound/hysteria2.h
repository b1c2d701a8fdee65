#pragma once

// The Hysteria 2 inbound of the listeners section: its option record and the adapter that runs the
// Hysteria 2 server on the inbound's addresses.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/listener/inbound/base.h"
#include "core/engine/listener/inbound/options.h"
#include "core/engine/listener/inbound/proxy_server.h"
#include "core/engine/listener/sing_hysteria2/hysteria2.h"

namespace core::listenerinbound {

// Read from the nested realm-opts mapping. With Enable set, Listen refuses the entry if ServerURL,
// RealmID or STUNServers is empty, or if Fingerprint is not hex. Decoding alone does not catch
// these.
struct Hysteria2RealmOption {
    bool Enable = false;
    std::string ServerURL;
    std::string Token;
    std::string RealmID;
    std::vector<std::string> STUNServers;
    std::string SNI;
    bool SkipCertVerify = false;
    std::string NameCertVerify;
    std::string Fingerprint;
    std::string Certificate;
    std::string PrivateKey;
    std::vector<std::string> ALPN;
    std::string Proxy;
    friend bool operator==(const Hysteria2RealmOption&, const Hysteria2RealmOption&) = default;
};
// clang-format off
ZV_RECORD(Hysteria2RealmOption,
          ZV_FIELD(Enable, "inbound:enable,omitempty")
          ZV_FIELD(ServerURL, "inbound:server-url,omitempty")
          ZV_FIELD(Token, "inbound:token,omitempty")
          ZV_FIELD(RealmID, "inbound:realm-id,omitempty")
          ZV_FIELD(STUNServers, "inbound:stun-servers,omitempty")
          ZV_FIELD(SNI, "inbound:sni,omitempty")
          ZV_FIELD(SkipCertVerify, "inbound:skip-cert-verify,omitempty")
          ZV_FIELD(NameCertVerify, "inbound:name-cert-verify,omitempty")
          ZV_FIELD(Fingerprint, "inbound:fingerprint,omitempty")
          ZV_FIELD(Certificate, "inbound:certificate,omitempty")
          ZV_FIELD(PrivateKey, "inbound:private-key,omitempty")
          ZV_FIELD(ALPN, "inbound:alpn,omitempty")
          ZV_FIELD(Proxy, "inbound:proxy,omitempty"))
// clang-format on

struct Hysteria2Option : BaseOption {
    // User name to password, as in "users: {alice: right-pass}".
    std::map<std::string, std::string> Users;
    // Matched with case: "gecko" and "salamander" work, while "Gecko" and "Salamander" are unknown
    // types. A type without ObfsPassword is refused too.
    std::string Obfs;
    std::string ObfsPassword;
    // Sizes for gecko. Listen refuses a minimum above the maximum (600 with 500), a maximum of
    // 2049, and a minimum of 1300 with the maximum left at 0.
    int64_t ObfsMinPacketSize = 0;
    int64_t ObfsMaxPacketSize = 0;
    // The tag has no omitempty here or on PrivateKey, and an entry that leaves the certificate key
    // out already fails before Listen.
    std::string Certificate;
    std::string PrivateKey;
    std::string ClientAuthType;
    std::string ClientAuthCert;
    std::string EchKey;
    int64_t MaxIdleTime = 0;
    std::vector<std::string> ALPN;
    std::string Up;
    std::string Down;
    bool IgnoreClientBandwidth = false;
    // A URL whose scheme picks the site shown to plain HTTP/3 clients: file for a directory, http
    // or https for an upstream. Others, such as ftp, are refused by Listen.
    std::string Masquerade;
    int64_t CWND = 0;
    std::string BBRProfile;
    int64_t UdpMTU = 0;
    MuxOption MuxOpt;
    Hysteria2RealmOption RealmOpts;
    uint64_t InitialStreamReceiveWindow = 0;
    uint64_t MaxStreamReceiveWindow = 0;
    uint64_t InitialConnectionReceiveWindow = 0;
    uint64_t MaxConnectionReceiveWindow = 0;
    // A new member joins this comparison by itself, but it needs its own ZV_FIELD line below to be
    // part of the record.
    friend bool operator==(const Hysteria2Option&, const Hysteria2Option&) = default;
};
// clang-format off
ZV_RECORD(Hysteria2Option,
          ZV_EMBED(BaseOption)
          ZV_FIELD(Users, "inbound:users,omitempty")
          ZV_FIELD(Obfs, "inbound:obfs,omitempty")
          ZV_FIELD(ObfsPassword, "inbound:obfs-password,omitempty")
          ZV_FIELD(ObfsMinPacketSize, "inbound:obfs-min-packet-size,omitempty")
          ZV_FIELD(ObfsMaxPacketSize, "inbound:obfs-max-packet-size,omitempty")
          ZV_FIELD(Certificate, "inbound:certificate")
          ZV_FIELD(PrivateKey, "inbound:private-key")
          ZV_FIELD(ClientAuthType, "inbound:client-auth-type,omitempty")
          ZV_FIELD(ClientAuthCert, "inbound:client-auth-cert,omitempty")
          ZV_FIELD(EchKey, "inbound:ech-key,omitempty")
          ZV_FIELD(MaxIdleTime, "inbound:max-idle-time,omitempty")
          ZV_FIELD(ALPN, "inbound:alpn,omitempty")
          ZV_FIELD(Up, "inbound:up,omitempty")
          ZV_FIELD(Down, "inbound:down,omitempty")
          ZV_FIELD(IgnoreClientBandwidth, "inbound:ignore-client-bandwidth,omitempty")
          ZV_FIELD(Masquerade, "inbound:masquerade,omitempty")
          ZV_FIELD(CWND, "inbound:cwnd,omitempty")
          ZV_FIELD(BBRProfile, "inbound:bbr-profile,omitempty")
          ZV_FIELD(UdpMTU, "inbound:udp-mtu,omitempty")
          ZV_FIELD(MuxOpt, "inbound:mux-option,omitempty")
          ZV_FIELD(RealmOpts, "inbound:realm-opts,omitempty")
          ZV_FIELD(InitialStreamReceiveWindow, "inbound:initial-stream-receive-window,omitempty")
          ZV_FIELD(MaxStreamReceiveWindow, "inbound:max-stream-receive-window,omitempty")
          ZV_FIELD(InitialConnectionReceiveWindow, "inbound:initial-connection-receive-window,omitempty")
          ZV_FIELD(MaxConnectionReceiveWindow, "inbound:max-connection-receive-window,omitempty"))
// clang-format on

class Hysteria2 final : public ProxyServerInbound<Hysteria2Option, listenerconfig::Hysteria2Server> {
  public:
    Error Listen(constant::TunnelPtr tunnel) override;

  private:
    // Friendship lets the factory reach the protected members that the class inherits.
    friend Result<std::shared_ptr<Hysteria2>> NewHysteria2(Hysteria2Option option);
};

Result<std::shared_ptr<Hysteria2>> NewHysteria2(Hysteria2Option option);

}  // namespace core::listenerinbound
