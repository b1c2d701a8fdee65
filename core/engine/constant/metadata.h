#pragma once

// Metadata: the record of one connection or UDP packet, shared by inbounds, tunnel, rules, DNS and
// outbounds; Chain: the adapters a connection went through; the packet adapter that pairs an inbound
// UDP packet with its metadata.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/constant/dns.h"
#include "core/engine/constant/inbound_type.h"
#include "core/engine/constant/network.h"

namespace core::constant {

class Metadata;
using MetadataPtr = std::shared_ptr<Metadata>;
using GeoIPList = std::shared_ptr<const std::vector<std::string>>;  // replaced whole, never edited

// The lock of a record that every connection keeps: one byte rather than a mutex's forty. Held only
// to copy or change fields, never across I/O; a waiter sleeps on the byte.
class RecordLock {
  public:
    void lock() {
        while (locked_.exchange(true, std::memory_order_acquire))
            locked_.wait(true, std::memory_order_relaxed);
    }
    void unlock() {
        locked_.store(false, std::memory_order_release);
        locked_.notify_one();
    }

  private:
    std::atomic<bool> locked_{false};
};

// The fields, in declaration order. Kept apart from Metadata so that copying never touches the lock.
struct MetadataFields {
    constant::NetWork NetWork = constant::NetWork::TCP;
    constant::Type Type = constant::Type::HTTP;
    netip::Addr SrcIP;
    netip::Addr DstIP;   // unset while only a host name is known
    GeoIPList SrcGeoIP;  // absent until a GeoIP rule looks the source up
    GeoIPList DstGeoIP;
    std::string SrcIPASN;
    std::string DstIPASN;
    uint16_t SrcPort = 0;
    uint16_t DstPort = 0;
    netip::Addr InIP;
    uint16_t InPort = 0;
    // The small fields sit together: every idle connection keeps one record.
    uint8_t DSCP = 0;
    uint32_t Uid = 0;
    std::string InName;
    std::string InUser;
    std::string RematchName;
    std::string Host;  // empty when the destination is an IP literal
    constant::DNSMode DNSMode = constant::DNSMode::Normal;
    std::string Process;
    std::string ProcessPath;
    std::string SpecialProxy;
    std::string SpecialRules;
    std::string RemoteDst;
    net::AddrPtr RawSrcAddr;  // never written to JSON
    net::AddrPtr RawDstAddr;
    std::string SniffHost;
};

// One task (the one handling the connection) changes the record at a time. Once the connection
// tracker lists it, other tasks read it through Snapshot, and the owner makes its later changes
// through Update; both take the record's small lock.
class Metadata : public MetadataFields, public std::enable_shared_from_this<Metadata> {
  public:
    Metadata() = default;
    explicit Metadata(const MetadataFields& f) : MetadataFields(f) {}
    Metadata(const Metadata& o) : MetadataFields(o.Snapshot()), std::enable_shared_from_this<Metadata>() {}
    Metadata& operator=(const Metadata& o);

    // A copy of the fields taken under the lock.
    MetadataFields Snapshot() const;
    // Runs fn on the fields under the lock.
    template <class F>
    void Update(F&& fn) {
        std::lock_guard lock(mu_);
        fn(static_cast<MetadataFields&>(*this));
    }

    // host:port of the destination; "<nil>" for the host when neither host nor address is known.
    std::string RemoteAddress() const;
    // ip:port of the source; "invalid IP" for an unset source address.
    std::string SourceAddress() const;
    netip::AddrPort SourceAddrPort() const;
    // The source text of log lines, with the process and uid when known.
    std::string SourceDetail() const;
    bool SourceValid() const { return SrcPort != 0 && SrcIP.IsValid(); }
    // 3 (domain) when Host is set or DstIP unset, 1 for IPv4, 4 for IPv6.
    int AddrType() const;
    bool Resolved() const { return DstIP.IsValid(); }
    // The host that domain rules match: the sniffed host when there is one.
    const std::string& RuleHost() const { return SniffHost.empty() ? Host : SniffHost; }
    // For redir-host and hosts records with an address, a copy without Host (so that the outbound
    // dials the address); otherwise this very record. The record must be owned by a shared_ptr.
    MetadataPtr Pure();
    MetadataPtr Clone() const;
    netip::AddrPort AddrPort() const;
    // A udp address of the destination, for a udp record with an address; null otherwise.
    net::AddrPtr UDPAddr() const;
    // Host, else the destination address, else "<nil>".
    std::string String() const;
    bool Valid() const { return !Host.empty() || DstIP.IsValid(); }
    Error SetRemoteAddr(const net::AddrPtr& addr);
    Error SetRemoteAddress(std::string_view hostport);
    void SwapSrcDst();

  private:
    mutable RecordLock mu_;  // guards the fields against listing while the owner updates them
};

// The JSON form of connection reports: 25 keys in field order, ports as strings.
void to_json(nlohmann::ordered_json& j, const MetadataFields& m);
// A null record writes null.
void to_json(nlohmann::ordered_json& j, const MetadataPtr& m);
// The same text as MarshalJSON of to_json's document, appended to out without building one.
void AppendJSON(std::string& out, const MetadataFields& m);
void AppendJSON(std::string& out, const MetadataPtr& m);

// The names of the adapters a connection went through: the one that carried the traffic first, the
// outermost group last.
class Chain : public std::vector<std::string> {
  public:
    using std::vector<std::string>::vector;
    // "", the one name, or "last[first]".
    std::string String() const;
    // The adapter that carried the traffic; "" for an empty chain.
    std::string Last() const { return empty() ? std::string() : front(); }
};

// The adapter chain and the provider chain of one connection. Groups append on the dialing task
// while a connection listing reads them, so both sit under one small lock and are read as copies.
class ConnChains {
  public:
    // Appends an adapter's name and its provider name (possibly empty): the chains stay equally long.
    void Append(std::string name, std::string provider);
    constant::Chain Chains() const;
    constant::Chain ProviderChains() const;

  private:
    mutable RecordLock mu_;  // guards chain_, providerChain_
    constant::Chain chain_;
    constant::Chain providerChain_;
};

}  // namespace core::constant
