/*
 * Decides which connections are sniffed, runs the sniffers over their first bytes and writes the
 * name found into the metadata. NewDispatcher builds a sniffDispatcher and Init fills it once;
 * after that only the skip list changes. For TCP, shouldOverride and the failure count gate the
 * work, sniffDomain peeks until a sniffer answers, and replaceDomain applies the name. For UDP, a
 * sniffer that works over several packets gets to wrap the sender, while another kind reads the
 * single packet at once.
 */
#include "core/engine/component/sniffer/dispatcher.h"

#include <array>
#include <chrono>
#include <vector>

#include "core/engine/common/lru/lru.h"
#include "core/engine/common/net/bufio.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/component/sniffer/sniffer.h"
#include "core/engine/log/log.h"

namespace core::sniffer {

namespace {

using constant::Metadata;
using constant::NetWork;
using constant::sniffer::SnifferPtr;

constexpr int64_t kSkipListSize = 128;
constexpr int64_t kSkipListAge = 600;  // seconds
constexpr uint8_t kMaxFailures = 6;    // a count above 5 skips the destination
constexpr size_t kMaxWait = 65536;     // bytes waited for beyond what is buffered
constexpr auto kFirstByteWait = std::chrono::seconds(1);
// Covers all the reading after the first byte, however many rounds it takes.
constexpr auto kRestWait = std::chrono::seconds(1);

bool DebugOn() { return log::detail::Wanted(log::LogLevel::kDebug); }

struct configuredSniffer {
    SnifferPtr sniffer;
    SnifferConfig config;
};

bool Supports(const configuredSniffer& s, NetWork network, uint16_t port) {
    NetWork n = s.sniffer->SupportNetwork();
    return (n == network || n == NetWork::All) && s.sniffer->SupportPort(port);
}

class sniffDispatcher final : public Dispatcher, public std::enable_shared_from_this<sniffDispatcher> {
  public:
    using SkipList = lru::LruCache<netip::AddrPort, uint8_t>;

    sniffDispatcher()
        : skipList_(lru::New<netip::AddrPort, uint8_t>(
              {lru::WithSize(kSkipListSize), lru::WithAge(kSkipListAge)})) {}

    // Fills the dispatcher from config; the error names a sniffer kind it does not know.
    Error Init(const Config& config) {
        enable_ = config.Enable;
        forceDomain_ = config.ForceDomain;
        skipSrcAddress_ = config.SkipSrcAddress;
        skipDstAddress_ = config.SkipDstAddress;
        skipDomain_ = config.SkipDomain;
        forceDnsMapping_ = config.ForceDnsMapping;
        parsePureIp_ = config.ParsePureIp;
        using constant::sniffer::Type;
        // The list fixes the order in which sniffers are tried, whatever the order of the config
        // map.
        for (Type kind : {Type::TLS, Type::HTTP, Type::QUIC}) {
            auto it = config.Sniffers.find(kind);
            if (it == config.Sniffers.end()) continue;
            auto made = NewSniffer(kind, it->second.OverrideDest, it->second.Ports);
            if (!made.Ok()) {
                log::Errorln("Sniffer name[%s] is error", constant::sniffer::String(kind));
                return made.Err();
            }
            sniffers_.push_back({*made, it->second});
        }
        // A kind outside the list above was never built, so the map is larger than the vector:
        // four entries against three sniffers, for example.
        if (config.Sniffers.size() > sniffers_.size()) {
            for (const auto& [kind, _] : config.Sniffers) {
                if (kind != Type::TLS && kind != Type::HTTP && kind != Type::QUIC) {
                    log::Errorln("Sniffer name[%s] is error", constant::sniffer::String(kind));
                    break;
                }
            }
            return ErrUnsupportedSniffer;
        }
        return {};
    }

    bool Enable() const override { return enable_; }

    Task<bool> TCPSniff(const std::shared_ptr<net::BufferedConn>& conn,
                        const constant::MetadataPtr& metadata) override {
        Metadata& m = *metadata;
        if (!shouldOverride(m)) co_return false;
        bool any = false;
        // Asked before any read, so a connection on a port no sniffer takes is not held up waiting
        // for bytes.
        for (const auto& s : sniffers_) any = any || Supports(s, NetWork::TCP, m.DstPort);
        if (!any) co_return false;

        const bool forced = matchDomain(forceDomain_, m.Host);
        // Taken before the sniff because replaceDomain may clear DstIP, and the count must be
        // deleted under the address it was stored with.
        const netip::AddrPort key = skipKey(m);
        if (!forced) {
            auto [count, ok] = skipList_->Get(key);
            if (ok && count >= kMaxFailures) {
                log::Debugln("[Sniffer] Skip sniffing[%s] due to multiple failures", key.String());
                co_return false;
            }
        }

        auto [host, config, err] = co_await sniffDomain(*conn, m);
        if (err) {
            // Timeouts count as failures too, so a destination whose clients wait for the server
            // to speak first soon stops costing a second per connection.
            if (!forced) cacheSniffFailed(m);
            if (DebugOn()) {
                std::string to = !m.Host.empty() ? m.Host : m.DstIP.IsValid() ? m.DstIP.String() : "<nil>";
                log::Debugln("[Sniffer] All sniffing sniff failed with from [%s:%d] to [%s:%d]",
                             m.SrcIP.String(), m.SrcPort, to, m.DstPort);
            }
            co_return false;
        }
        // sniffDomain has already checked the form of the name, so a refusal here comes from the
        // skip list of domains. It neither raises nor clears the failure count.
        if (!domainCanReplace(host)) {
            log::Debugln("[Sniffer] Skip sni[%s]", host);
            co_return false;
        }
        skipList_->Delete(key);
        replaceDomain(m, host, config->OverrideDest);
        co_return true;
    }

    constant::PacketSenderPtr UDPSniff(const constant::PacketAdapterPtr& packet,
                                       constant::PacketSenderPtr sender) override {
        const constant::MetadataPtr metadata = packet->Metadata();
        if (!shouldOverride(*metadata)) return sender;
        for (const auto& s : sniffers_) {
            if (!Supports(s, NetWork::UDP, metadata->DstPort)) continue;
            // Such a sniffer may need more than this packet, so it takes over the sender and
            // applies the name later through the callback. The sender is moved into it, which is
            // why the loop can't go on afterwards.
            if (auto* multi = dynamic_cast<constant::sniffer::MultiPacketSniffer*>(s.sniffer.get())) {
                const bool overrideDest = s.config.OverrideDest;
                // The callback may run after this call has returned, so it holds the dispatcher
                // alive.
                auto self = shared_from_this();
                constant::sniffer::ReplaceDomain replace = [self, overrideDest](Metadata& m,
                                                                                const std::string& host) {
                    if (self->domainCanReplace(host)) {
                        self->replaceDomain(m, host, overrideDest);
                    } else {
                        log::Debugln("[Sniffer] Skip sni[%s]", host);
                    }
                };
                return multi->WrapperSender(std::move(sender), std::move(replace));
            }
            auto host = s.sniffer->SniffData(packet->Data());
            // An error lets the next sniffer try, whereas a name ends the search even when it is
            // refused.
            if (!host.Ok()) continue;
            if (domainCanReplace(*host)) {
                replaceDomain(*metadata, *host, s.config.OverrideDest);
            } else {
                log::Debugln("[Sniffer] Skip sni[%s]", *host);
            }
            break;
        }
        return sender;
    }

  private:
    struct sniffed {
        std::string host;
        // Points into sniffers_ and stays null when err is set.
        const SnifferConfig* config = nullptr;
        Error err;
    };

    static bool matchDomain(const DomainMatchers& matchers, const std::string& host) {
        for (const auto& m : matchers) {
            if (m->MatchDomain(host)) return true;
        }
        return false;
    }
    static bool matchIp(const IpMatchers& matchers, const netip::Addr& ip) {
        for (const auto& m : matchers) {
            if (m->MatchIp(ip)) return true;
        }
        return false;
    }
    static netip::AddrPort skipKey(const Metadata& m) { return {m.DstIP.Unmap(), m.DstPort}; }

    // The skip lists come first and beat every reason to sniff, a forced domain included.
    bool shouldOverride(const Metadata& m) const {
        if (matchIp(skipDstAddress_, m.DstIP)) return false;
        if (matchIp(skipSrcAddress_, m.SrcIP)) return false;
        if (m.Host.empty() && parsePureIp_) return true;
        if (m.DNSMode == constant::DNSMode::RedirHost && forceDnsMapping_) return true;
        return matchDomain(forceDomain_, m.Host);
    }

    bool domainCanReplace(const std::string& host) const {
        if (host == "." || !IsValidHostName(host)) return false;
        return !matchDomain(skipDomain_, host);
    }

    static void replaceDomain(Metadata& m, const std::string& host, bool overrideDest) {
        if (overrideDest && DebugOn()) {
            log::Debugln("[Sniffer] Sniff %s [%s]-->[%s] success, replace domain [%s]-->[%s]",
                         constant::String(m.NetWork), m.SourceDetail(), m.RemoteAddress(), m.Host, host);
        }
        // SniffHost and the DNS mode are set even without override. With it, the old address is
        // dropped as well, so the new host does not stand beside an address that belonged to the
        // old one.
        m.Update([&](constant::MetadataFields& f) {
            f.SniffHost = host;
            if (overrideDest) {
                f.Host = host;
                f.DstIP = netip::Addr();
            }
            f.DNSMode = constant::DNSMode::Normal;
        });
    }

    void cacheSniffFailed(const Metadata& m) {
        skipList_->Compute(skipKey(m), [](uint8_t old, bool loaded) {
            // The count stops at 6: the first failure stores 1, the sixth stores 6, and from then
            // on TCPSniff skips the destination. Without the cap a uint8_t would wrap from 255 to
            // 0.
            uint8_t count = loaded ? std::min<uint8_t>(old + 1, kMaxFailures) : 1;
            return std::pair<uint8_t, bool>{count, false};
        });
    }

    // Peeks in rounds, each asking for the smallest length that some remaining sniffer still
    // needs, until one yields a valid name or none is left.
    Task<sniffed> sniffDomain(net::BufferedConn& conn, const Metadata& m) const {
        struct candidate {
            const configuredSniffer* sniffer;
            size_t want;
        };
        std::array<candidate, 3> cands{};
        size_t count = 0;
        for (const auto& s : sniffers_) {
            // A want of 1 makes every candidate run in the first round, since one byte is certain
            // to be buffered by then.
            if (count < cands.size() && Supports(s, NetWork::TCP, m.DstPort)) cands[count++] = {&s, 1};
        }
        if (count == 0) co_return sniffed{{}, nullptr, ErrAllSniffersFailed};

        conn.SetReadDeadline(net::Deadline::clock::now() + kFirstByteWait);
        net::PeekResult first = co_await conn.Peek(1);
        // Lifted after each peek, or later reads of the connection would inherit the sniffing time
        // limit.
        conn.SetReadDeadline({});
        if (first.err) {
            log::Debugln("[Sniffer] [%s] the data length not enough, error: %v", m.DstIP.String(), first.err);
            co_return sniffed{{}, nullptr, first.err};
        }

        // Set once, outside the loop, so a client that trickles bytes cannot stretch the wait
        // round by round.
        const net::Deadline deadline = net::Deadline::clock::now() + kRestWait;
        // The first round asks for what is already buffered, so it does not wait for more.
        size_t want = conn.Buffered();
        for (;;) {
            if (count == 0) co_return sniffed{{}, nullptr, ErrAllSniffersFailed};
            // Past the limit a round still runs if the bytes have already arrived; only waiting
            // for them is refused.
            if (want > kMaxWait && conn.Buffered() < want) co_return sniffed{{}, nullptr, net::ErrBufferFull};
            conn.Grow(want);
            conn.SetReadDeadline(deadline);
            net::PeekResult peeked = co_await conn.Peek(static_cast<int64_t>(want));
            conn.SetReadDeadline({});
            if (peeked.err) {
                log::Debugln("[Sniffer] [%s] the data length not enough, error: %v", m.DstIP.String(),
                             peeked.err);
                co_return sniffed{{}, nullptr, peeked.err};
            }
            // Every sniffer sees the whole buffered prefix, in place.
            const std::span<const uint8_t> data = conn.Reader()->BufferedBytes();
            size_t kept = 0;
            size_t next = SIZE_MAX;
            for (size_t i = 0; i < count; ++i) {
                candidate c = cands[i];
                // Not run again until its length is there. With 100 bytes, one sniffer wanting 605
                // and another 101, the next peek asks for 101 and the first is passed over until
                // 605 are buffered.
                if (c.want > data.size()) {
                    cands[kept++] = c;
                    next = std::min(next, c.want);
                    continue;
                }
                Result<std::string> host = c.sniffer->sniffer->SniffData(data);
                if (host.Ok()) {
                    // A malformed name drops this candidate alone; the others still get their
                    // turn.
                    if (*host == "." || !IsValidHostName(*host)) continue;
                    co_return sniffed{std::move(*host), &c.sniffer->config, {}};
                }
                const size_t needed = NeededLength(host.Err());
                // A sniffer that asks for no more than it has just seen is dropped, since running
                // it on the same bytes would loop without progress.
                if (needed > data.size()) {
                    cands[kept++] = {c.sniffer, needed};
                    next = std::min(next, needed);
                }
            }
            // Kept entries move to the front; kept never passes i, so no unread candidate is
            // overwritten. If none is kept, next is still SIZE_MAX, but the count check at the top
            // of the loop returns before it is used.
            count = kept;
            want = next;
        }
    }

    bool enable_ = false;
    // Not changed after Init, so pointers to its elements stay valid while a sniff is suspended.
    std::vector<configuredSniffer> sniffers_;
    DomainMatchers forceDomain_;
    IpMatchers skipSrcAddress_;
    IpMatchers skipDstAddress_;
    DomainMatchers skipDomain_;
    std::shared_ptr<SkipList> skipList_;  // its own lock serialises every operation
    bool forceDnsMapping_ = false;
    bool parsePureIp_ = false;
};

}  // namespace

std::pair<DispatcherPtr, Error> NewDispatcher(const Config& config) {
    auto d = std::make_shared<sniffDispatcher>();
    // On failure the caller gets a fresh, disabled dispatcher rather than null or the half-filled
    // one.
    if (Error err = d->Init(config)) return {std::make_shared<sniffDispatcher>(), err};
    return {d, {}};
}

}  // namespace core::sniffer
