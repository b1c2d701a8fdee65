/*
 * Wraps a dialled outbound, stream or packet, so that what moves through it is counted in a record
 * and, on request, in the manager's totals as well. A factory fills the record from the outbound
 * and its metadata, reports what was moved before the tracker existed, and only then joins the
 * manager. From there reads count as download and writes as upload, whether the bytes pass the
 * tracker's own methods or a relay reports them afterwards. Closing leaves the manager first and
 * then closes the wrapped connection.
 */
#include "core/engine/common/net/batch.h"
#include "core/engine/common/net/extended.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/tunnel/statistic/statistic.h"

namespace core::statistic {

namespace {

using net::AddrPtr;
using net::Deadline;
using net::IoResult;
using runtime::Task;

// The record and the counting that both trackers share.
class trackerBase : public Tracker {
  public:
    // The manager is kept as a plain pointer and the destructor still calls it, so it must outlive
    // the trackers made for it.
    trackerBase(TrackerInfoPtr info, Manager& manager, bool push, bool proxied)
        : info_(std::move(info)), manager_(&manager), push_(push), proxied_(proxied) {}
    // The manager's table holds a tracker weakly: one let go without Close leaves it too.
    ~trackerBase() override { manager_->Leave(*this); }

    // Formatted when asked (joining, leaving, listing) rather than kept: a string for every idle
    // connection.
    std::string ID() const override { return info_->UUID.String(); }
    // The record is shared: a holder can still read the totals after the tracker itself is gone.
    TrackerInfoPtr Info() const override { return info_; }

    // Zero and negative counts are dropped, so callers can pass a failed operation's result
    // without checking it. Relaxed order is enough because the total is a bare sum: no other data
    // is published through it.
    void CountUp(int64_t n) {
        if (n <= 0) return;
        info_->UploadTotal.fetch_add(n, std::memory_order_relaxed);
        if (push_) manager_->Push(true, n, proxied_);
    }
    // Touches only the download total, so a reader and a writer can count at the same time without
    // a lock.
    void CountDown(int64_t n) {
        if (n <= 0) return;
        info_->DownloadTotal.fetch_add(n, std::memory_order_relaxed);
        if (push_) manager_->Push(false, n, proxied_);
    }

  protected:
    TrackerInfoPtr info_;
    Manager* manager_;
    // When false, only the record counts and the manager's totals stay untouched; joining and
    // leaving happen either way.
    bool push_;
    // Whether the chain starts with anything but "DIRECT": taken once, since the chain is complete
    // when the outbound is dialled and reading it costs a lock and a copy per chunk.
    bool proxied_;
};

// One object serves as both the connection handed to the caller and the tracker joined to the
// manager, and the single Close below answers for both.
class tcpTracker final : public constant::Conn,
                         public net::CountingConn,
                         public trackerBase,
                         public std::enable_shared_from_this<tcpTracker> {
  public:
    tcpTracker(constant::ConnPtr conn, TrackerInfoPtr info, Manager& m, bool push, bool proxied)
        : trackerBase(std::move(info), m, push, proxied), conn_(std::move(conn)) {}

    Task<IoResult> Read(std::span<uint8_t> p) override {
        IoResult r = co_await conn_->Read(p);
        // Counted before any look at the error: a read can return bytes together with its error,
        // and those were received too.
        CountDown(static_cast<int64_t>(r.n));
        co_return r;
    }
    Task<IoResult> Write(std::span<const uint8_t> p) override {
        IoResult r = co_await conn_->Write(p);
        CountUp(static_cast<int64_t>(r.n));
        co_return r;
    }
    Task<Error> ReadBuffer(buf::Buffer& b) override {
        Error err = co_await conn_->ReadBuffer(b);
        // Counts all the buffer holds after the read, so callers pass an empty one.
        CountDown(static_cast<int64_t>(b.Len()));
        co_return err;
    }
    Task<Error> WriteBuffer(buf::Buffer& b) override {
        // Taken before the write, which may consume the buffer and leave its length at zero.
        auto n = static_cast<int64_t>(b.Len());
        Error err = co_await conn_->WriteBuffer(b);
        CountUp(n);
        co_return err;
    }
    Error Close() override {
        // The destructor calls Leave again later, so Leave has to accept a tracker that has
        // already left.
        manager_->Leave(*this);
        return conn_->Close();
    }
    AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
    AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
    Error SetDeadline(Deadline t) override { return conn_->SetDeadline(t); }
    Error SetReadDeadline(Deadline t) override { return conn_->SetReadDeadline(t); }
    Error SetWriteDeadline(Deadline t) override { return conn_->SetWriteDeadline(t); }
    Error CloseWrite() override { return conn_->CloseWrite(); }
    net::ConnPtr Upstream() const override { return conn_; }
    // The relay copies past the tracker and reports what it moved through CountingConn.
    bool ReaderReplaceable() const override { return true; }
    bool WriterReplaceable() const override { return true; }
    size_t FrontHeadroom() const override { return conn_->FrontHeadroom(); }
    size_t RearHeadroom() const override { return conn_->RearHeadroom(); }
    // For bytes moved directly on the wrapped connection. Bytes that went through Read or
    // ReadBuffer must not be reported here, or they count twice.
    void CountRead(size_t n) override { CountDown(static_cast<int64_t>(n)); }
    void CountWrite(size_t n) override { CountUp(static_cast<int64_t>(n)); }

    // Goes to the wrapped connection only: the record's chain and proxied_ were taken at
    // construction and do not follow later additions.
    void AppendToChains(const constant::ProxyAdapter& a) override { conn_->AppendToChains(a); }
    constant::Chain Chains() const override { return conn_->Chains(); }
    constant::Chain ProviderChains() const override { return conn_->ProviderChains(); }
    std::string RemoteDestination() const override { return conn_->RemoteDestination(); }

  private:
    constant::ConnPtr conn_;
};

// Not a CountingConn, unlike the stream tracker: only packets that pass the methods below are
// counted, by payload size without addresses.
class udpTracker final : public constant::PacketConn,
                         public net::BatchWriter,
                         public trackerBase,
                         public std::enable_shared_from_this<udpTracker> {
  public:
    udpTracker(constant::PacketConnPtr conn, TrackerInfoPtr info, Manager& m, bool push, bool proxied)
        : trackerBase(std::move(info), m, push, proxied), pc_(std::move(conn)) {}

    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override {
        net::ReadFromResult r = co_await pc_->ReadFrom(p);
        CountDown(static_cast<int64_t>(r.n));
        co_return r;
    }
    Task<constant::WaitReadResult> WaitReadFrom() override {
        constant::WaitReadResult r = co_await pc_->WaitReadFrom();
        CountDown(static_cast<int64_t>(r.payload.size()));
        co_return r;
    }
    Task<IoResult> WriteTo(std::span<const uint8_t> p, const AddrPtr& addr) override {
        IoResult r = co_await pc_->WriteTo(p, addr);
        CountUp(static_cast<int64_t>(r.n));
        co_return r;
    }
    Task<IoResult> WriteToBatch(std::span<const net::Datagram> batch) override {
        // The net:: prefix selects the free function; the bare name would find this member
        // instead.
        IoResult r = co_await net::WriteToBatch(*pc_, batch);
        int64_t bytes = 0;
        // Here r.n is a number of datagrams, not bytes, so the sizes of the ones sent are added
        // up. With sizes 100, 200 and 300 and r.n at 2, the upload grows by 300.
        for (size_t i = 0; i < r.n; ++i) bytes += static_cast<int64_t>(batch[i].buffer.size());
        CountUp(bytes);
        co_return r;
    }
    Error Close() override {
        manager_->Leave(*this);
        return pc_->Close();
    }
    AddrPtr LocalAddr() const override { return pc_->LocalAddr(); }
    Error SetDeadline(Deadline t) override { return pc_->SetDeadline(t); }
    Error SetReadDeadline(Deadline t) override { return pc_->SetReadDeadline(t); }
    Error SetWriteDeadline(Deadline t) override { return pc_->SetWriteDeadline(t); }
    net::PacketConnPtr Upstream() const override { return pc_; }
    Task<Error> ResolveUDP(constant::ContextPtr ctx, constant::MetadataPtr md) override {
        return pc_->ResolveUDP(std::move(ctx), std::move(md));
    }

    void AppendToChains(const constant::ProxyAdapter& a) override { pc_->AppendToChains(a); }
    constant::Chain Chains() const override { return pc_->Chains(); }
    constant::Chain ProviderChains() const override { return pc_->ProviderChains(); }
    std::string RemoteDestination() const override { return pc_->RemoteDestination(); }

  private:
    constant::PacketConnPtr pc_;
};

// An empty chain counts as proxied, and testing for it first keeps front() off an empty list.
// {"DIRECT"} gives false, {"REJECT"} and {} give true.
bool Proxied(const constant::Chain& chain) { return chain.empty() || chain.front() != "DIRECT"; }

TrackerInfoPtr MakeInfo(const constant::Connection& conn, const constant::MetadataPtr& metadata,
                        const constant::RulePtr& rule, int64_t up, int64_t down) {
    // Read before Update, so that the outbound is not called from inside the metadata's callback.
    std::string remote = conn.RemoteDestination();
    metadata->Update([&](constant::MetadataFields& f) { f.RemoteDst = std::move(remote); });
    auto info = std::make_shared<TrackerInfo>();
    info->UUID = utils::NewUUIDV4();
    info->Start = std::chrono::system_clock::now();
    info->Chain = conn.Chains();
    constant::Chain providers = conn.ProviderChains();
    if (!providers.empty()) info->ProviderChain = std::move(providers);
    info->Metadata = metadata;
    // Stored directly, not through CountUp, so the manager hears nothing of these bytes until
    // PushInitial.
    info->UploadTotal.store(up);
    info->DownloadTotal.store(down);
    // A connection may have been routed without a rule; both fields then keep their defaults.
    if (rule) {
        info->Rule = std::string(constant::String(rule->RuleType()));
        info->RulePayload = rule->Payload();
    }
    return info;
}

// Brings the manager level with a record that starts above zero. Five bytes of early data and no
// download make one Push(true, 5, proxied).
void PushInitial(Manager& m, bool push, bool proxied, int64_t up, int64_t down) {
    if (!push) return;
    if (up > 0) m.Push(true, up, proxied);
    if (down > 0) m.Push(false, down, proxied);
}

}  // namespace

constant::ConnPtr NewTCPTracker(constant::ConnPtr conn, Manager& manager, constant::MetadataPtr metadata,
                                const constant::RulePtr& rule, int64_t uploadTotal, int64_t downloadTotal,
                                bool pushToManager) {
    // The outbound must be read here, before it is moved into the tracker; for the same reason
    // proxied is taken before info is moved.
    TrackerInfoPtr info = MakeInfo(*conn, metadata, rule, uploadTotal, downloadTotal);
    bool proxied = Proxied(info->Chain);
    auto t = std::make_shared<tcpTracker>(std::move(conn), std::move(info), manager, pushToManager, proxied);
    PushInitial(manager, pushToManager, proxied, uploadTotal, downloadTotal);
    // Needs the finished shared pointer, so it cannot happen in the constructor. The manager's
    // hold is weak: the returned pointer is what keeps the tracker alive.
    manager.Join(t);
    return t;
}

constant::PacketConnPtr NewUDPTracker(constant::PacketConnPtr conn, Manager& manager,
                                      constant::MetadataPtr metadata, const constant::RulePtr& rule,
                                      int64_t uploadTotal, int64_t downloadTotal, bool pushToManager) {
    TrackerInfoPtr info = MakeInfo(*conn, metadata, rule, uploadTotal, downloadTotal);
    bool proxied = Proxied(info->Chain);
    auto t = std::make_shared<udpTracker>(std::move(conn), std::move(info), manager, pushToManager, proxied);
    PushInitial(manager, pushToManager, proxied, uploadTotal, downloadTotal);
    manager.Join(t);
    return t;
}

// Looks at the object itself and not at what it wraps: a tracker inside another wrapper gives
// null, as does a null connection.
TrackerPtr AsTracker(const constant::ConnPtr& conn) {
    if (auto t = std::dynamic_pointer_cast<tcpTracker>(conn)) return t;
    return nullptr;
}

TrackerPtr AsTracker(const constant::PacketConnPtr& conn) {
    if (auto t = std::dynamic_pointer_cast<udpTracker>(conn)) return t;
    return nullptr;
}

}  // namespace core::statistic
