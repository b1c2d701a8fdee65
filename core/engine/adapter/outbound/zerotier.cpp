/*
 * Runs a ZeroTier node inside the process and offers it as a proxy outbound for TCP and UDP. A
 * dial starts the node on first use, waits until a network configuration has produced an IP stack
 * device, then opens its connection on that device. Node callbacks feed configurations and frames
 * to long-lived tasks on one event loop, while a task per device carries packets the other way.
 * operationMu_ serialises long operations that may suspend, and stateMu_ guards short reads and
 * writes of shared state. Since state can change between the two, work re-checks the runtime,
 * device or configuration generation before it commits.
 */
#include "core/engine/adapter/outbound/zerotier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/engine/adapter/outbound/conn.h"
#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/waker.h"
#include "core/engine/common/utils/hex.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/component/iface/iface.h"
#include "core/engine/constant/path.h"
#include "core/engine/dns/nameserver_list.h"
#include "core/engine/dns/resolver.h"
#include "core/engine/log/log.h"
#include "platform/netstack/netstack.h"

namespace core::adapter::outbound {

namespace zt = core::zerotier;
using platform::netstack::Tunnel;

const Error errZeroTierClosed = errors::New("ZeroTier outbound closed");
// Marks an apply whose snapshot was overtaken by a newer state. Callers drop it silently instead
// of recording it as the network's failure, because it says nothing about the configuration now in
// force.
const Error errZeroTierStaleConfig = errors::New("stale ZeroTier network configuration");

namespace {

// Number of slots in the inbound ring. The ring is sized once in NewZeroTier() and does not grow,
// so a frame arriving while 2048 are waiting is dropped.
constexpr size_t kFrameQueue = 2048;
// Upper bound on frames handled under one hold of operationMu_, so that a full ring cannot keep
// dials and configuration changes waiting until it is drained.
constexpr size_t kInboundBatch = 64;
constexpr int kMinMTU = 1280, kMaxMTU = 10000;
constexpr int kMinPhysicalMTU = 510, kMaxPhysicalMTU = 10324;
constexpr uint32_t kMaxTraceLevel = 30;
// Our own relay has no public address; a profile that wants one names it.
constexpr const char* kDefaultRelay = "192.0.2.1:443";

// Separates an ordinary shutdown of a device from a real fault. The packet tasks use it to keep
// quiet when a read or write ends because the device was closed.
bool ZtClosedCause(const Error& err) { return errors::Is(err, net::ErrClosed) || errors::Is(err, errors::ErrEOF); }

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can have.
std::string ZtLower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// Compares the lists as multisets, so order does not matter but repeats do. With a = {A, A, B} and
// b = {A, B, B}, the first A claims b[0], the second finds no unclaimed A and the result is false.
// Without the used flags both lists would wrongly match.
bool SamePrefixes(const std::vector<netip::Prefix>& a, const std::vector<netip::Prefix>& b) {
    if (a.size() != b.size()) return false;
    std::vector<bool> used(b.size());
    for (const netip::Prefix& p : a) {
        bool found = false;
        for (size_t i = 0; i < b.size(); ++i) {
            if (!used[i] && b[i] == p) {
                used[i] = found = true;
                break;
            }
        }
        if (!found) return false;
    }
    return true;
}

std::string PrefixList(const std::vector<netip::Prefix>& ps) {
    std::string s = "[";
    for (size_t i = 0; i < ps.size(); ++i) s += (i ? " " : "") + ps[i].String();
    return s + "]";
}

std::string RouteList(const std::vector<zt::Route>& rs) {
    std::string s = "[";
    for (size_t i = 0; i < rs.size(); ++i) {
        s += (i ? " " : "") + rs[i].target.String();
        if (rs[i].via.IsValid()) s += " via " + rs[i].via.String();
    }
    return s + "]";
}

}  // namespace

// A controller value of 0 means 2800, other values are clamped to 1280..10000, and the local
// option can lower the result but not raise it. For example, controller 900 gives 1280, controller
// 9000 with option 1400 gives 1400, and controller 1500 with option 9000 stays 1500. NewZeroTier()
// has already limited a non-zero option to the same range, so the result does not fall below 1280.
uint32_t zeroTierEffectiveMTU(uint32_t controllerMTU, int optionMTU) {
    uint32_t mtu = controllerMTU == 0 ? 2800 : std::clamp<uint32_t>(controllerMTU, kMinMTU, kMaxMTU);
    if (optionMTU > 0 && uint32_t(optionMTU) < mtu) mtu = uint32_t(optionMTU);
    return mtu;
}

// ---- the state directory ------------------------------------------------------------------------

Error zeroTierMkdirAll(const std::string& dir, unsigned mode) {
    // Normalising first removes "." and ".." so that the walk below creates just the directories
    // on the final path.
    std::filesystem::path p = std::filesystem::path(dir).lexically_normal();
    std::filesystem::path at;
    for (const auto& part : p) {
        at /= part;
        // For an absolute path the first component is the root itself, which needs no creating.
        // "/a/b" therefore leads to mkdir calls for "/a" and then "/a/b".
        if (at == "/" || at.empty()) continue;
        // An existing directory is the usual case on a restart, so EEXIST counts as success and
        // the walk goes on to the next component. The mode applies to directories created here;
        // existing ones keep theirs.
        if (::mkdir(at.c_str(), mode_t(mode)) != 0 && errno != EEXIST) {
            return gofmt::Errorf("mkdir %s: %s", at.string(), std::string(std::strerror(errno)));
        }
    }
    return Error();
}

Result<zt::Bytes> zeroTierStateFS::Open(const std::string& name) {
    std::filesystem::path p = std::filesystem::path(directory_) / std::filesystem::path(name).make_preferred();
    std::ifstream in(p, std::ios::binary);
    if (!in) return gofmt::Errorf("open %s: not found", p.string());
    return zt::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Error zeroTierStateFS::WriteFile(const std::string& name, zt::ByteView data, unsigned perm) {
    std::filesystem::path p = std::filesystem::path(directory_) / std::filesystem::path(name).make_preferred();
    // State object names may contain subdirectories, so the parent is created on each write
    // instead of once at start. Mode 0700 keeps new directories private to the user running the
    // process.
    Error err = zeroTierMkdirAll(p.parent_path().string(), 0700);
    if (!err) {
        // The perm value takes effect when the file is created. Overwriting an existing file
        // truncates it and leaves its permissions as they were.
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode_t(perm));
        if (fd < 0) {
            err = gofmt::Errorf("open %s: %s", p.string(), std::string(std::strerror(errno)));
        } else {
            size_t done = 0;
            // write() may accept fewer bytes than asked, so done tracks the progress and the next
            // call continues from there. A call interrupted by a signal is repeated, and empty
            // data skips the loop and leaves an empty file.
            while (done < data.size()) {
                const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    err = gofmt::Errorf("write %s: %s", p.string(), std::string(std::strerror(errno)));
                    break;
                }
                done += size_t(n);
            }
            ::close(fd);
        }
    }
    // The failure is logged here as well as returned, so it shows up under the outbound's name
    // whatever the caller does with the result.
    if (err) log::Warnln("[ZeroTier](%s) unable to write state object %s: %v", outbound_, name, err);
    return err;
}

Error zeroTierStateFS::Remove(const std::string& name) {
    std::filesystem::path p = std::filesystem::path(directory_) / std::filesystem::path(name).make_preferred();
    if (::unlink(p.c_str()) != 0) return gofmt::Errorf("remove %s: %s", p.string(), std::string(std::strerror(errno)));
    return Error();
}

// ---- the runtime --------------------------------------------------------------------------------

struct zeroTierRuntime {
    // Tells one runtime from its successors. Queued frames carry this number instead of a pointer,
    // so frames left over from a replaced node can be recognised without keeping that node alive.
    uint64_t id = 0;
    ContextPtr ctx;
    runtime::CancelFunc cancel;
    zt::NodePtr node;
    zt::Address nodeAddress = 0;
    zt::IPLinkPtr ipLink;
    zt::TransportPtr wire;
    int workers = 0;
    // Stays empty until startBackgroundTasks() runs. close() relies on that to skip the wait for a
    // runtime whose start failed before it had any workers.
    std::optional<runtime::Signal> workersDone;
    // The frame queue's drop counter.
    std::mutex dropMu;
    uint64_t dropCount = 0;
    std::chrono::steady_clock::time_point dropLast{};

    void startBackgroundTasks(runtime::Loop& loop) {
        workersDone.emplace(loop);
        // The count is set to its full value before either task is spawned. Counting up one by one
        // could let a first task that ends at once bring it to zero and fire the signal too early.
        workers = 2;
        auto done = [this]() {
            if (--workers == 0) workersDone->Fire();
        };
        // The lambda captures nothing and gets its values as parameters, which are copied into the
        // coroutine frame. Captures would live in the temporary lambda object, which is gone by
        // the time the coroutine resumes. The other spawned lambdas follow the same pattern.
        runtime::SpawnOn(loop, [](zt::NodePtr n, ContextPtr c, std::function<void()> d) -> Task<void> {
            co_await n->Run(c);
            d();
        }(node, ctx, done));
        runtime::SpawnOn(loop, [](zt::IPLinkPtr l, ContextPtr c, std::function<void()> d) -> Task<void> {
            co_await l->Run(c);
            d();
        }(ipLink, ctx, done));
    }

    // Tears the runtime down in dependency order. Cancelling lets the workers finish, the
    // transport is closed and waited for, then the workers are awaited, and only afterwards are
    // the node and the device closed, since the workers still use the node until they return. The
    // caller must hold a shared pointer to the runtime throughout, because the workers' done
    // callback uses a raw this. The result is that of closing the device, or no error when none is
    // passed.
    Task<Error> close(std::shared_ptr<Tunnel> closer) {
        cancel();
        if (wire) {
            wire->Close();
            co_await wire->Wait();
        }
        if (workersDone && workers > 0) co_await workersDone->Wait();
        if (node) node->Close();
        if (closer) co_return closer->Close();
        co_return Error();
    }
};

// ---- construction -------------------------------------------------------------------------------

ZeroTier::ZeroTier(Base base, ZeroTierOption option)
    : Base(std::move(base)), option_(std::move(option)), stateCh_(runtime::HomeLoop()) {}

// After a successful start the long-lived tasks hold shared pointers to this object and run until
// ctx_ is cancelled. An owner therefore has to call Close() itself, as dropping its own pointer
// does not bring the destructor about while they run.
ZeroTier::~ZeroTier() { Close(); }

constant::ProxyInfo ZeroTier::ProxyInfo() const {
    constant::ProxyInfo info = Base::ProxyInfo();
    info.DialerProxy = option_.DialerProxy;
    return info;
}

// Checks the whole option set, fills in defaults and writes the normalised values back before it
// builds the object. No node is created and no state is written here; that waits for the first
// dial, so a bad profile fails at load time and an unused outbound costs little.
Result<std::shared_ptr<ZeroTier>> NewZeroTier(ZeroTierOption option) {
    Result<zt::NetworkID> nwid = zt::ParseNetworkID(option.Network);
    if (!nwid) return nwid.Err();
    if (option.MTU != 0 && (option.MTU < kMinMTU || option.MTU > kMaxMTU)) {
        return gofmt::Errorf("ZeroTier MTU must be between %d and %d", kMinMTU, kMaxMTU);
    }
    if (option.PhysicalMTU != 0 && (option.PhysicalMTU < kMinPhysicalMTU || option.PhysicalMTU > kMaxPhysicalMTU)) {
        return gofmt::Errorf("ZeroTier physical MTU must be between %d and %d", kMinPhysicalMTU, kMaxPhysicalMTU);
    }
    constant::path& paths = constant::Path();
    std::optional<zt::World> planet;
    if (!option.Planet.empty()) {
        const std::string p = paths.Resolve(option.Planet);
        if (!paths.IsSafePath(p)) return paths.ErrNotSafePath(p);
        std::ifstream in(p, std::ios::binary);
        if (!in) return gofmt::Errorf("read ZeroTier planet: %w", errors::New("open " + p + ": no such file or readable"));
        const zt::Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Result<zt::World> w = zt::World::Parse(data);
        if (!w) return gofmt::Errorf("parse ZeroTier planet: %w", w.Err());
        // A world file can parse correctly and still be of another kind, so the kind is checked
        // separately before the file may replace the default planet.
        if (w->kind != zt::World::Kind::Planet) {
            return gofmt::Errorf("parse ZeroTier planet: %w", errors::New("world is not a planet"));
        }
        planet = std::move(*w);
    }
    std::vector<uint64_t> worlds;
    std::vector<std::pair<uint64_t, zt::Address>> orbits;
    for (const ZeroTierOrbitOption& o : option.Orbit) {
        // The strict check comes before std::stoull, which would otherwise accept signs, spaces
        // and a "0x" prefix and throw on text it cannot read. Sixteen hexadecimal digits are
        // exactly 64 bits, so the conversion below can neither throw nor overflow;
        // "00000000000000ff" becomes 255.
        const bool hex16 = o.World.size() == 16 && std::all_of(o.World.begin(), o.World.end(), [](unsigned char c) {
                               return std::isxdigit(c) != 0;
                           });
        if (!hex16) return errors::New("ZeroTier orbit world must be a 16-digit hexadecimal ID");
        const uint64_t world = std::stoull(o.World, nullptr, 16);
        if (world == 0) return errors::New("invalid ZeroTier orbit world ID");
        Result<zt::Address> seed = zt::ParseAddress(o.Seed);
        if (!seed) return errors::New("ZeroTier orbit seed must be a 10-digit node ID");
        // A world may be listed once, even if a second entry names a different seed. The list
        // comes from a profile and is short, so a linear search is enough.
        if (std::find(worlds.begin(), worlds.end(), world) != worlds.end()) {
            return gofmt::Errorf("duplicate ZeroTier orbit world %016x", world);
        }
        worlds.push_back(world);
        orbits.emplace_back(world, *seed);
    }
    int mode = 0;
    // The match ignores case, and each valid branch stores the canonical spelling back in the
    // option. The error branch leaves the option alone, so its message shows the text as the user
    // wrote it.
    const std::string m = ZtLower(option.TCPFallbackMode);
    if (m.empty() || m == "auto") {
        option.TCPFallbackMode = "auto";
        mode = int(zt::FallbackMode::Auto);
    } else if (m == "force") {
        option.TCPFallbackMode = "force";
        mode = int(zt::FallbackMode::Force);
    } else if (m == "disable") {
        option.TCPFallbackMode = "disable";
        mode = int(zt::FallbackMode::Disable);
    } else {
        return gofmt::Errorf("invalid ZeroTier TCP fallback mode %q; expected auto, force, or disable",
                             option.TCPFallbackMode);
    }
    IPStackOption stackOpt = option.IPStack.value_or(IPStackOption{});
    stackOpt.normalize();
    if (Error err = stackOpt.validate()) return err;
    // Storing the normalised value guarantees that option_.IPStack is set. applyNetworkConfig()
    // dereferences it without a check.
    option.IPStack = stackOpt;
    if (option.TCPFallbackRelay.empty()) option.TCPFallbackRelay = kDefaultRelay;
    zt::Address traceTarget = 0;
    if (!option.RemoteTraceTarget.empty()) {
        Result<zt::Address> t = zt::ParseAddress(option.RemoteTraceTarget);
        if (!t) return errors::New("ZeroTier remote trace target must be a 10-digit node ID");
        traceTarget = *t;
    }
    if (option.RemoteTraceLevel > kMaxTraceLevel) {
        return gofmt::Errorf("ZeroTier remote trace level must be between %d and %d", 0, int(kMaxTraceLevel));
    }
    std::vector<dns::NameServer> servers;
    // The configured servers are parsed only when remote resolution is on. An empty dns_ later
    // makes resolverForNetworkConfig() fall back to the servers sent by the controller.
    if (option.RemoteDnsResolve && !option.Dns.empty()) {
        Result<std::vector<dns::NameServer>> parsed = dns::ParseNameServerList(option.Dns);
        if (!parsed) return parsed.Err();
        servers = std::move(*parsed);
    }
    // The default directory is "zerotier/", the network ID, a dash and 12 hexadecimal digits from
    // the first 6 bytes of the SHA-256 of the outbound's name. Two outbounds on one network thus
    // keep separate state, including their node identities. Renaming an outbound leads to a
    // different directory and so to fresh state.
    if (option.StateDir.empty()) {
        uint8_t digest[32];
        crypto::Digest(crypto::Hash::SHA256,
                       {crypto::ByteView(reinterpret_cast<const uint8_t*>(option.Name.data()), option.Name.size())},
                       digest);
        option.StateDir = (std::filesystem::path("zerotier") /
                           (option.Network + "-" + utils::EncodeHex(std::span<const uint8_t>(digest, 6))))
                              .string();
    }
    // The check applies to the resolved path, for a default directory as much as for a configured
    // one, and the option then keeps the resolved form. startLocked() creates that same path.
    const std::string stateDir = paths.Resolve(option.StateDir);
    if (!paths.IsSafePath(stateDir)) return paths.ErrNotSafePath(stateDir);
    option.StateDir = stateDir;

    BaseSettings settings = basicSettings(option.Name, AdapterType::ZeroTier, option);
    settings.Addr = option.Network;
    settings.UDP = option.UDP;
    settings.XUDP = settings.TFO = settings.MPTCP = false;
    // The object is built from the finished option, so the copy it keeps holds the canonical mode,
    // relay, stack settings and state directory.
    auto out = std::make_shared<ZeroTier>(NewBase(std::move(settings)), option);
    out->networkID_ = *nwid;
    out->planet_ = std::move(planet);
    for (const auto& [w, s] : orbits) out->orbits_.push_back({w, s});
    out->remoteTraceTarget_ = traceTarget;
    out->dns_ = std::move(servers);
    out->fallbackMode_ = mode;
    out->loop_ = &runtime::HomeLoop();
    // The root context of the outbound. Each runtime derives its own from it, so cancelling this
    // one ends them all, while a single runtime can be cancelled without closing the outbound.
    auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
    out->ctx_ = ctx;
    out->cancel_ = cancel;
    out->stateStore_ = std::make_shared<zt::StateStore>(std::make_shared<zeroTierStateFS>(stateDir, option.Name));
    out->stateCh_ = runtime::Signal(*out->loop_);
    out->frameRing_.resize(kFrameQueue);
    out->frameWake_ = std::make_unique<runtime::Waker>(runtime::LoopExecutor(*out->loop_));
    out->configWake_ = std::make_unique<runtime::Waker>(runtime::LoopExecutor(*out->loop_));
    out->SetDialer(option.NewDialer(out->DialOptions()));

    // This configuration is built just to be validated, so that mistakes in ports, mode or relay
    // surface at construction. startLocked() fills in its own copy with the same values plus the
    // interface and logging hooks.
    zt::TransportConfig tc;
    tc.dialer = out->BaseDialer();
    tc.primaryPort = option.PrimaryPort;
    tc.secondaryPort = option.SecondaryPort;
    tc.fallbackMode = mode;
    tc.relay = option.TCPFallbackRelay;
    if (Error err = zt::ValidateTransportConfig(tc)) {
        cancel();
        return err;
    }
    return out;
}

// ---- life cycle ---------------------------------------------------------------------------------

template <class T>
Task<T> ZeroTier::hop(Task<T> task) {
    // Awaits the task directly when already on the outbound's loop, and otherwise runs it there
    // and resumes the caller with its result. The dial paths go through here because the frame
    // ring and the background tasks belong to that loop.
    if (runtime::OnLoop(*loop_)) co_return co_await std::move(task);
    co_return co_await boost::asio::co_spawn(runtime::LoopExecutor(*loop_), std::move(task),
                                             boost::asio::use_awaitable);
}

// The caller holds stateMu_. The new signal is installed before the old one fires, so a woken
// waiter that reads the state again picks up a signal that has not fired yet. Each waiter copies
// the signal under the same lock as the state it inspects, so no change can slip in between
// unnoticed.
void ZeroTier::signalStateLocked() {
    runtime::Signal old = stateCh_;
    stateCh_ = runtime::Signal(*loop_);
    old.Fire();
}

zt::Address ZeroTier::NodeAddress() {
    std::lock_guard lock(stateMu_);
    return runtime_ ? runtime_->nodeAddress : 0;
}

std::shared_ptr<Tunnel> ZeroTier::Device() {
    std::lock_guard lock(stateMu_);
    return tunDevice_;
}

Task<Error> ZeroTier::start() {
    // The lock has to be awaited, which a constructor cannot do, so it is taken first and the
    // guard then just releases it at the end of the scope.
    co_await operationMu_.Lock();
    runtime::AsyncLockGuard guard(operationMu_);
    co_return co_await startLocked();
}

void ZeroTier::startFailed(const zeroTierRuntimePtr& rt) {
    {
        std::lock_guard lock(stateMu_);
        // Close() does not wait for operationMu_ before it takes runtime_, so the pointer may
        // already be gone. The comparison keeps this from clearing something that is not the
        // failed runtime.
        if (runtime_ == rt) runtime_.reset();
    }
    // Closing has to be awaited and this function is not a coroutine, so a separate task does it
    // and holds the runtime alive until it is done.
    runtime::SpawnOn(*loop_, [](zeroTierRuntimePtr r) -> Task<void> { co_await r->close(nullptr); }(rt));
}

// The caller holds operationMu_. start() takes the lock for ordinary dials, while
// recoverIdentityCollision() already has it and would wait for itself if it called start().
Task<Error> ZeroTier::startLocked() {
    if (closed_.load() || ctx_->Done()) co_return errZeroTierClosed;
    {
        std::lock_guard lock(stateMu_);
        // An existing runtime counts as success, which makes it cheap for each dial to ask for a
        // start.
        if (runtime_) co_return Error();
    }
    if (Error err = zeroTierMkdirAll(option_.StateDir, 0700)) co_return err;
    const std::string name = option_.Name;
    zt::TransportConfig tc;
    tc.dialer = BaseDialer();
    tc.interfaces = []() -> Result<std::vector<zt::LocalInterface>> {
        Result<std::shared_ptr<const iface::InterfaceMap>> m = iface::Interfaces();
        if (!m) return m.Err();
        std::vector<zt::LocalInterface> out;
        for (const auto& [n, i] : **m) out.push_back({i->Name, i->Flags, i->Addresses});
        return out;
    };
    tc.interfaceName = option_.Interface;
    // A shared UDP socket is requested only when no dialer proxy is configured; with a proxy the
    // traffic has to go through the dialer.
    tc.sharedUDP = option_.DialerProxy.empty();
    tc.requireSharedUDP = false;
    tc.primaryPort = option_.PrimaryPort;
    tc.secondaryPort = option_.SecondaryPort;
    tc.fallbackMode = fallbackMode_;
    tc.relay = option_.TCPFallbackRelay;
    tc.log = [name](bool info, const std::string& m) {
        if (info) {
            log::Infoln("[ZeroTier](%s) %s", name, m);
        } else {
            log::Debugln("[ZeroTier](%s) %s", name, m);
        }
    };
    Result<zt::TransportPtr> wire = zt::Transport::New(std::move(tc));
    if (!wire) co_return wire.Err();

    auto rt = std::make_shared<zeroTierRuntime>();
    rt->wire = *wire;
    // The node's callbacks hold weak pointers because this object owns the runtime and the runtime
    // owns the node; strong ones would form a cycle that never frees itself. The runtime pointer
    // also tells the handlers which node is calling, so late calls from a replaced node can be
    // ignored.
    std::weak_ptr<ZeroTier> weakSelf = std::static_pointer_cast<ZeroTier>(shared_from_this());
    std::weak_ptr<zeroTierRuntime> weakRt = rt;
    zt::NodeOptions no;
    no.store = stateStore_;
    no.sender = *wire;
    no.planet = planet_;
    no.onEvent = [weakSelf, weakRt](const zt::Event& e) {
        if (auto self = weakSelf.lock()) self->handleNodeEvent(weakRt.lock(), e);
    };
    no.onConfig = [weakSelf, weakRt](zt::NetworkID, const zt::NetworkConfig& c) {
        if (auto self = weakSelf.lock()) self->enqueueNetworkConfig(weakRt.lock(), c);
    };
    no.onFrame = [weakSelf, weakRt](zt::Frame& f) {
        if (auto self = weakSelf.lock()) self->onFrame(weakRt.lock(), f);
    };
    zt::TransportPtr w = *wire;
    no.directPaths = [w]() { return w->DirectPaths(); };
    no.physicalMtu = option_.PhysicalMTU;
    no.lowBandwidth = option_.LowBandwidth;
    no.encryptedHello = option_.EncryptedHello;
    no.traceTarget = remoteTraceTarget_;
    no.traceLevel = int(option_.RemoteTraceLevel);
    Result<zt::NodePtr> node = zt::Node::New(std::move(no));
    if (!node) {
        // The runtime has no cancel function yet, and startFailed() ends in close(), which calls
        // it. The transport is the one thing to undo at this point, so it is closed directly.
        rt->wire->Close();
        co_return node.Err();
    }
    rt->node = *node;
    rt->nodeAddress = (*node)->NodeAddress();
    rt->ipLink = std::make_shared<zt::IPLink>(*node, networkID_);
    auto [rctx, rcancel] = runtime::WithCancel(ctx_);
    rt->ctx = rctx;
    rt->cancel = rcancel;
    {
        // The runtime is published before the transport starts because acceptNodeEvent() and
        // enqueueNetworkConfig() reject calls from a runtime that is not the current one, and the
        // node may call back during the steps below. Old results are cleared in the same step, and
        // the new generation makes applies begun for an earlier runtime stale.
        std::lock_guard lock(stateMu_);
        rt->id = ++runtimeIds_;
        runtime_ = rt;
        config_.reset();
        latestConfig_.reset();
        retryLatestConfig_ = false;
        networkErr_ = Error();
        authURL_.clear();
        loggedNetworkFailure_.clear();
        ++configGeneration_;
        signalStateLocked();
    }
    // From here on a failure goes through startFailed(), since the runtime is visible to others
    // and has its context and cancel function.
    if (Error err = co_await rt->wire->Start(rt->ctx, rt->node)) {
        startFailed(rt);
        co_return err;
    }
    for (const Orbit& o : orbits_) {
        if (Error err = rt->node->Orbit(o.world, o.seed)) {
            startFailed(rt);
            co_return gofmt::Errorf("orbit ZeroTier world %016x: %w", o.world, err);
        }
    }
    if (Error err = rt->node->Join(networkID_)) {
        startFailed(rt);
        co_return err;
    }
    // These two loops belong to the outbound, not to a runtime. They pick up whatever runtime is
    // current on each pass, so a restart after an identity collision must not start a second pair.
    if (!backgroundStarted_) {
        backgroundStarted_ = true;
        auto self = std::static_pointer_cast<ZeroTier>(shared_from_this());
        runtime::SpawnOn(*loop_, [](std::shared_ptr<ZeroTier> s) -> Task<void> { co_await s->runNetworkConfig(); }(self));
        runtime::SpawnOn(*loop_, [](std::shared_ptr<ZeroTier> s) -> Task<void> { co_await s->runInboundFrames(); }(self));
    }
    rt->startBackgroundTasks(*loop_);
    co_return Error();
}

// Replaces a node whose identity is already taken: detach the runtime and device, close them,
// rotate the stored identity and start again. operationMu_ is held throughout, so no dial can
// start a runtime in between.
Task<void> ZeroTier::recoverIdentityCollision(zeroTierRuntimePtr rt, zt::Address address) {
    co_await operationMu_.Lock();
    runtime::AsyncLockGuard guard(operationMu_);
    if (closed_.load() || ctx_->Done()) co_return;
    TunnelPtr device;
    {
        std::lock_guard lock(stateMu_);
        // Checked after the lock was awaited, because much can happen meanwhile. A second report
        // of the same collision finds another runtime here and returns, so the identity is rotated
        // once per collided node.
        if (runtime_ != rt || !rt || rt->nodeAddress != address) co_return;
        device = std::move(tunDevice_);
        tunDevice_.reset();
        resolver_.reset();
        runtime_.reset();
        config_.reset();
        latestConfig_.reset();
        retryLatestConfig_ = false;
        networkErr_ = Error();
        authURL_.clear();
        loggedNetworkFailure_.clear();
        ++configGeneration_;
        signalStateLocked();
    }
    co_await rt->close(device);
    if (Error err = stateStore_->RotateIdentity()) {
        log::Warnln("[ZeroTier](%s) unable to rotate collided identity: %v", Name(), err);
    }
    log::Warnln("[ZeroTier](%s) node %s has an identity collision; generating a new identity", Name(),
                zt::AddressString(address));
    const Error err = co_await startLocked();
    if (err && !errors::Is(err, errZeroTierClosed)) {
        log::Errorln("[ZeroTier](%s) restart after identity collision: %v", Name(), err);
        // With a null runtime the call matches whatever is current, which is needed here because
        // the failed start has left none. Recording the error wakes waiting dials and lets them
        // fail with this cause.
        invalidateNetwork(nullptr, err, "");
    }
}

// Can be called from outside the loop and more than once. It detaches the state and closes the
// transport at once, then leaves the awaited part to a task on the loop, so returning does not
// mean that the node has finished.
Error ZeroTier::Close() {
    if (cancel_) cancel_();
    // The exchange lets exactly one caller do the work below; later calls, including the one from
    // the destructor, return here.
    if (closed_.exchange(true)) return Error();
    zeroTierRuntimePtr rt;
    TunnelPtr device;
    {
        std::lock_guard lock(stateMu_);
        rt = std::move(runtime_);
        runtime_.reset();
        device = std::move(tunDevice_);
        tunDevice_.reset();
        resolver_.reset();
        config_.reset();
        latestConfig_.reset();
        retryLatestConfig_ = false;
        // Dials waiting in ensureStarted() are woken by the signal below, read this error and give
        // up instead of waiting for a configuration.
        networkErr_ = errZeroTierClosed;
        authURL_.clear();
        loggedNetworkFailure_.clear();
        ++configGeneration_;
        if (loop_) signalStateLocked();
    }
    // The sockets close at once; the rest stops on the outbound's loop once the operation in
    // progress, if any, lets go.
    if (rt && rt->wire) rt->wire->Close();
    // The lock yields nothing when the call comes from the destructor. No task could hold the
    // object then, so the device is closed on the spot.
    std::shared_ptr<ZeroTier> self = std::static_pointer_cast<ZeroTier>(weak_from_this().lock());
    if (!self) {
        if (device) device->Close();
        return Error();
    }
    runtime::SpawnOn(*loop_, [](std::shared_ptr<ZeroTier> s, zeroTierRuntimePtr r, TunnelPtr d) -> Task<void> {
        // Both loops wait on their wakers without a context, so cancelling ctx_ alone would leave
        // them asleep. Woken, they see the finished context and return, which releases their
        // shared pointers to this object.
        s->frameWake_->Wake();
        s->configWake_->Wake();
        // An operation in progress may still be using the node or link of the detached runtime, so
        // closing waits until it gives up the lock.
        co_await s->operationMu_.Lock();
        runtime::AsyncLockGuard guard(s->operationMu_);
        if (r) {
            co_await r->close(d);
        } else if (d) {
            d->Close();
        }
    }(self, rt, device));
    return Error();
}

// ---- network configuration ----------------------------------------------------------------------

void ZeroTier::enqueueNetworkConfig(const zeroTierRuntimePtr& rt, const zt::NetworkConfig& config) {
    if (ctx_->Done() || !rt || !rt->node) return;
    // The node is asked for its present view because a callback can arrive after the configuration
    // has moved on. Only a configuration that the node still reports as valid and equal is stored.
    std::optional<zt::NetworkInfo> info = rt->node->Network(networkID_);
    if (!info || info->status != zt::NetworkStatus::OK || !info->config || !zt::ConfigEqual(*info->config, config)) {
        return;
    }
    {
        std::lock_guard lock(stateMu_);
        if (runtime_ != rt || ctx_->Done()) return;
        // There is one place for the newest configuration and no queue. If three arrive before the
        // task runs, the first two are overwritten and only the last is applied.
        latestConfig_ = config;
    }
    configWake_->Wake();
}

Task<void> ZeroTier::runNetworkConfig() {
    while (!ctx_->Done()) {
        co_await configWake_->Wait({});
        if (ctx_->Done()) break;
        zeroTierRuntimePtr rt;
        std::optional<zt::NetworkConfig> latest;
        uint64_t generation = 0;
        {
            std::lock_guard lock(stateMu_);
            rt = runtime_;
            latest = latestConfig_;
            generation = configGeneration_;
        }
        // The configuration may have been withdrawn between the wake-up and this read, for example
        // by an access-denied event. There is nothing to apply then.
        if (!latest) continue;
        Error err = co_await applyNetworkConfig(generation, *latest);
        if (err && !errors::Is(err, errZeroTierStaleConfig)) {
            if (recordConfigFailure(rt, generation, err, *latest)) {
                log::Errorln("[ZeroTier](%s) apply network configuration: %v", Name(), err);
            }
        }
    }
}

bool ZeroTier::networkConfigCurrentLocked(const zeroTierRuntimePtr& rt, uint64_t generation,
                                          const zt::NetworkConfig& config) const {
    // The caller holds stateMu_. Comparing contents is not enough, because the same configuration
    // may come back after an invalidation; the generation tells the two apart.
    return generation == configGeneration_ && rt == runtime_ && latestConfig_ &&
           zt::ConfigEqual(*latestConfig_, config);
}

Result<resolver::ResolverPtr> ZeroTier::resolverForNetworkConfig(const zt::NetworkConfig& config) {
    // A null result is not an error. It means that the network has no resolver of its own and
    // dials use the default one.
    if (!option_.RemoteDnsResolve) return resolver::ResolverPtr();
    // Servers from the profile win over those the controller sends; the latter are used just when
    // the profile gives none.
    std::vector<dns::NameServer> servers = dns_;
    if (servers.empty()) {
        std::vector<std::string> texts;
        for (const zt::NameServer& s : config.dns) {
            // A port of 0 means that none was given, so the bare address is passed on and the
            // parser chooses the default.
            texts.push_back(s.port != 0 ? netip::JoinHostPort(s.address.String(), std::to_string(s.port))
                                        : s.address.String());
        }
        if (!texts.empty()) {
            Result<std::vector<dns::NameServer>> parsed = dns::ParseNameServerList(texts);
            if (!parsed) return gofmt::Errorf("parse ZeroTier controller DNS servers: %w", parsed.Err());
            servers = std::move(*parsed);
        }
    }
    if (servers.empty()) return resolver::ResolverPtr();
    // Their questions travel through this network.
    for (dns::NameServer& ns : servers) ns.ProxyAdapter = shared_from_this();
    dns::Config cfg;
    cfg.NameServer = std::move(servers);
    return resolver::ResolverPtr(std::get<0>(dns::NewResolver(cfg)));
}

// Turns a configuration into a working device in stages: check the snapshot, build what is needed,
// update the IP link, then commit under stateMu_. operationMu_ keeps packet handling and other
// applies away meanwhile. Close() and the invalidation functions take just stateMu_, so the
// snapshot is compared again before the link is touched and once more at the commit.
Task<Error> ZeroTier::applyNetworkConfig(uint64_t generation, zt::NetworkConfig config) {
    co_await operationMu_.Lock();
    runtime::AsyncLockGuard guard(operationMu_);
    if (ctx_->Done()) co_return errZeroTierClosed;
    zeroTierRuntimePtr rt;
    TunnelPtr oldDevice;
    std::optional<zt::NetworkConfig> oldConfig;
    {
        std::lock_guard lock(stateMu_);
        rt = runtime_;
        if (!networkConfigCurrentLocked(rt, generation, config)) co_return errZeroTierStaleConfig;
        oldDevice = tunDevice_;
        oldConfig = config_;
    }
    if (!rt) co_return errors::New("ZeroTier core is not started");
    if (config.addresses.empty()) co_return errors::New("ZeroTier controller assigned no managed addresses");
    // Built before the device and the link are touched, so DNS servers that cannot be parsed leave
    // the running network as it was.
    Result<resolver::ResolverPtr> res = resolverForNetworkConfig(config);
    if (!res) co_return res.Err();
    const uint32_t mtu = zeroTierEffectiveMTU(config.mtu, option_.MTU);
    // The stack is kept when the addresses and the effective MTU are unchanged, so open
    // connections survive an update of routes or DNS. With a local MTU of 1400, a controller
    // change from 2800 to 9000 still gives 1400 both times and keeps the device. After an
    // invalidation there is no old device, so a new one is built even if the configuration is the
    // same.
    const bool reuse = oldDevice && oldConfig && SamePrefixes(oldConfig->addresses, config.addresses) &&
                       zeroTierEffectiveMTU(oldConfig->mtu, option_.MTU) == mtu;
    TunnelPtr device = oldDevice;
    TunnelPtr created;
    if (!reuse) {
        Result<TunnelPtr> t = newIPStack(option_.IPStack->Mode, option_.IPStack->CongestionController,
                                         config.addresses, int(mtu), loop_);
        if (!t) co_return gofmt::Errorf("create ZeroTier stack device: %w", t.Err());
        created = device = *t;
        if (ctx_->Done()) {
            created->Close();
            co_return errZeroTierClosed;
        }
    }
    {
        std::lock_guard lock(stateMu_);
        if (tunDevice_ != oldDevice || !networkConfigCurrentLocked(rt, generation, config)) {
            if (created) created->Close();
            co_return errZeroTierStaleConfig;
        }
    }
    // The link gets the effective MTU, while config_ keeps the controller's own value. The reuse
    // test and the restore below calculate the effective MTU again from that stored value.
    zt::NetworkConfig linkConfig = config;
    linkConfig.mtu = mtu;
    if (Error err = rt->ipLink->Apply(linkConfig)) {
        if (created) created->Close();
        co_return err;
    }
    bool committed = false;
    {
        std::lock_guard lock(stateMu_);
        if (tunDevice_ == oldDevice && networkConfigCurrentLocked(rt, generation, config)) {
            committed = true;
            config_ = config;
            tunDevice_ = device;
            resolver_ = *res;
            resolverIPv6_ = std::any_of(config.addresses.begin(), config.addresses.end(),
                                        [](const netip::Prefix& p) { return p.Address().Is6(); });
            networkErr_ = Error();
            authURL_.clear();
            retryLatestConfig_ = false;
            // Moving the generation on also at success stops the same configuration from being
            // applied twice. If the configuration task and a retry both hold generation 5, the
            // first to commit makes it 6 and the second ends as stale.
            ++configGeneration_;
            signalStateLocked();
        }
    }
    // The link already follows the new configuration while the old device stays in place, so the
    // previous settings are put back to make the two agree again.
    if (!committed) {
        if (oldConfig && oldConfig->id == networkID_ && !oldConfig->addresses.empty()) {
            zt::NetworkConfig restore = *oldConfig;
            restore.mtu = zeroTierEffectiveMTU(oldConfig->mtu, option_.MTU);
            if (Error err = rt->ipLink->Apply(restore)) {
                log::Warnln("[ZeroTier](%s) restore IP link after stale configuration: %v", Name(), err);
            }
        }
        if (created) created->Close();
        co_return errZeroTierStaleConfig;
    }
    if (created) {
        auto self = std::static_pointer_cast<ZeroTier>(shared_from_this());
        // Spawned only after the commit, because the packet task stops as soon as it sees that its
        // device is not the current one. A reused device still has its task and must not get a
        // second.
        runtime::SpawnOn(*loop_, [](std::shared_ptr<ZeroTier> s, zeroTierRuntimePtr r, TunnelPtr d) -> Task<void> {
            co_await s->runStackPackets(r, d);
        }(self, rt, created));
        // The old device is closed once the new one is published. Its packet task then fails to
        // read or finds itself replaced, and cannot disturb the new device since
        // invalidateDevice() compares pointers.
        if (oldDevice) oldDevice->Close();
        log::Infoln("[ZeroTier](%s) %s network %016x (%s), addresses=%v routes=%v mtu=%d", Name(),
                    oldDevice ? "updated" : "joined", networkID_, config.name, PrefixList(config.addresses),
                    RouteList(config.routes), int(mtu));
    }
    co_return Error();
}

bool ZeroTier::recordConfigFailure(const zeroTierRuntimePtr& rt, uint64_t generation, const Error& err,
                                   const zt::NetworkConfig& config) {
    std::lock_guard lock(stateMu_);
    // Both conditions on the snapshot matter: an error from an overtaken attempt must not hide the
    // result of a newer one. The return value tells the caller whether the failure was recorded
    // and is worth logging.
    if (ctx_->Done() || generation != configGeneration_ || rt != runtime_ || !latestConfig_ ||
        !zt::ConfigEqual(*latestConfig_, config))
        return false;
    networkErr_ = err;
    // Lets the next dial try this same configuration again locally before it asks the controller,
    // as the failure came from applying it and not from receiving it.
    retryLatestConfig_ = true;
    signalStateLocked();
    return true;
}

void ZeroTier::closeDeviceLater(TunnelPtr device) {
    if (!device) return;
    runtime::SpawnOn(*loop_, [](TunnelPtr d) -> Task<void> {
        d->Close();
        co_return;
    }(std::move(device)));
}

// Withdraws the network after the node reports that it cannot be used. Device, resolver and
// pending configuration go together, and the new generation stops an apply that is still under way
// from bringing them back. A null rt matches whatever runtime is current.
bool ZeroTier::invalidateNetwork(const zeroTierRuntimePtr& rt, const Error& err, const std::string& url) {
    TunnelPtr old;
    bool fresh = false;
    {
        std::lock_guard lock(stateMu_);
        if (ctx_->Done() || (rt && rt != runtime_)) return false;
        old = std::move(tunDevice_);
        tunDevice_.reset();
        resolver_.reset();
        latestConfig_.reset();
        // The text identifies the failure for logging, and the result is true only when it differs
        // from the previous one. A controller that repeats "access denied" is logged once, until
        // clearLoggedNetworkFailure() resets the text after an accepted configuration.
        const std::string text = !url.empty() ? "authentication-required:" + url : err ? err.Message() : "";
        fresh = text != loggedNetworkFailure_;
        loggedNetworkFailure_ = text;
        ++configGeneration_;
        // A login URL is stored without an error on purpose. ensureStarted() fails on an error but
        // keeps waiting without one, so a dial can go on as soon as the user has logged in.
        networkErr_ = url.empty() ? err : Error();
        authURL_ = url;
        retryLatestConfig_ = false;
        signalStateLocked();
    }
    closeDeviceLater(std::move(old));
    return fresh;
}

// Drops a device whose read or write failed, provided it is still the current one. Unlike
// invalidateNetwork() it keeps the latest configuration, because the network itself is still
// valid, and marks it for retry so the next dial can rebuild the stack from it.
bool ZeroTier::invalidateDevice(const TunnelPtr& device, const Error& err) {
    {
        std::lock_guard lock(stateMu_);
        if (ctx_->Done() || !device || device != tunDevice_) return false;
        tunDevice_.reset();
        resolver_.reset();
        networkErr_ = err;
        retryLatestConfig_ = latestConfig_.has_value();
        signalStateLocked();
    }
    closeDeviceLater(device);
    return true;
}

bool ZeroTier::clearLoggedNetworkFailure(const zeroTierRuntimePtr& rt) {
    std::lock_guard lock(stateMu_);
    if (rt != runtime_) return false;
    loggedNetworkFailure_.clear();
    return true;
}

// Called by each dial to get a broken network going again. It first applies the stored
// configuration if that was what failed, and asks the controller only if this does not help.
Task<void> ZeroTier::retryNetwork() {
    bool local = false;
    std::optional<zt::NetworkConfig> latest;
    zeroTierRuntimePtr rt;
    uint64_t generation = 0;
    {
        std::lock_guard lock(stateMu_);
        // Nothing is done when a device is up without an error, or when another dial is already
        // retrying; that dial's outcome reaches the others through the state signal.
        if (ctx_->Done() || (tunDevice_ && !networkErr_) || networkRetrying_) co_return;
        networkRetrying_ = true;
        // Cleared before the attempt so that ensureStarted() waits for the new outcome instead of
        // returning the old error straight away.
        networkErr_ = Error();
        local = retryLatestConfig_ && latestConfig_;
        latest = latestConfig_;
        rt = runtime_;
        generation = configGeneration_;
    }
    // Resets the flag on each way out, including the early returns and exceptions. It is declared
    // outside the locked block above, so its destructor can take stateMu_ without blocking on
    // itself.
    struct Clear {
        ZeroTier* z;
        ~Clear() {
            std::lock_guard lock(z->stateMu_);
            z->networkRetrying_ = false;
        }
    } clear{this};
    if (local) {
        Error err = co_await applyNetworkConfig(generation, *latest);
        if (!err) co_return;
        if (!errors::Is(err, errZeroTierStaleConfig)) recordConfigFailure(rt, generation, err, *latest);
    }
    if (!rt) co_return;
    std::string action;
    Error err;
    {
        co_await operationMu_.Lock();
        runtime::AsyncLockGuard guard(operationMu_);
        // A network that the node still knows just needs its configuration refreshed; one it does
        // not know has to be joined again.
        if (rt->node->Network(networkID_)) {
            action = "refresh network configuration";
            err = rt->node->Refresh(networkID_);
        } else {
            action = "rejoin network";
            err = rt->node->Join(networkID_);
        }
    }
    if (!err) co_return;
    bool recorded = false;
    {
        std::lock_guard lock(stateMu_);
        // The attempt was awaited, so the error is kept only if the state is still the one it
        // started from. recordConfigFailure() does not change the generation, so a failed local
        // apply does not prevent this from matching.
        const bool same = !ctx_->Done() && generation == configGeneration_ && rt == runtime_ &&
                          latestConfig_.has_value() == latest.has_value() &&
                          (!latest || zt::ConfigEqual(*latestConfig_, *latest));
        if (same) {
            recorded = true;
            networkErr_ = gofmt::Errorf("%s: %w", action, err);
            retryLatestConfig_ = retryLatestConfig_ && latestConfig_.has_value();
            signalStateLocked();
        }
    }
    if (recorded) {
        if (local) {
            log::Debugln("[ZeroTier](%s) %s after local apply failure: %v", Name(), action, err);
        } else {
            log::Debugln("[ZeroTier](%s) %s: %v", Name(), action, err);
        }
    }
}

// Returns without error once a device is ready, and otherwise with the first recorded failure or
// the end of either context. Without a caller's context the wait has no time limit of its own.
Task<Error> ZeroTier::ensureStarted(ContextPtr ctx) {
    if (!ctx) ctx = runtime::Context::Background();
    if (Error err = co_await start()) co_return err;
    co_await retryNetwork();
    for (;;) {
        Error err;
        TunnelPtr device;
        runtime::Signal wait(*loop_);
        {
            std::lock_guard lock(stateMu_);
            err = networkErr_;
            device = tunDevice_;
            wait = stateCh_;
        }
        // The error is looked at before the device, because a failed update can leave the old
        // device in place with networkErr_ set.
        if (err) co_return err;
        if (device) co_return Error();
        if (Error waited = co_await wait.Wait(ctx)) {
            // Closing the outbound takes precedence over the caller's own cancellation, so the
            // dial reports the real reason when both have happened.
            if (ctx_->Done()) co_return errZeroTierClosed;
            co_return ctx->Err() ? ctx->Err() : waited;
        }
        if (ctx_->Done()) co_return errZeroTierClosed;
    }
}

// ---- node events --------------------------------------------------------------------------------

bool ZeroTier::acceptNodeEvent(const zeroTierRuntimePtr& rt, const zt::Event& e) {
    // Shutdown is reported after the runtime has been detached, when the comparison below would
    // reject it, so this event passes first. It is also the one kind that gets through with a null
    // runtime.
    if (e.kind == zt::EventKind::NodeDown) return true;
    if (ctx_->Done() || !rt) return false;
    // The node pointer is filled in after Node::New() returns, so an event raised during
    // construction has nothing to be matched against and is let through.
    if (!rt->node) return true;
    {
        std::lock_guard lock(stateMu_);
        if (rt != runtime_) return false;
    }
    return rt->node->EventMatches(e);
}

void ZeroTier::handleNodeEvent(const zeroTierRuntimePtr& rt, const zt::Event& e) {
    if (!acceptNodeEvent(rt, e)) return;
    const std::string name = Name();
    const bool adhoc = zt::IsAdHoc(networkID_);
    // Just NodeDown can get here without a runtime. The other cases below may therefore use rt
    // without a check.
    const std::string node = rt ? zt::AddressString(rt->nodeAddress) : zt::AddressString(e.peer);
    using K = zt::EventKind;
    switch (e.kind) {
        case K::NodeUp:
            if (adhoc) {
                log::Infoln("[ZeroTier](%s) node %s initialized", name, node);
            } else {
                log::Infoln("[ZeroTier](%s) node %s initialized; authorize this ID on network %016x", name, node,
                            networkID_);
            }
            break;
        case K::NodeOnline:
            log::Infoln("[ZeroTier](%s) node %s is online via %s", name, node, e.endpoint);
            break;
        case K::NodeOffline:
            log::Warnln("[ZeroTier](%s) node %s is offline", name, node);
            break;
        case K::NodeDown:
            log::Debugln("[ZeroTier](%s) node %s shut down", name, node);
            break;
        case K::IdentityCollision: {
            auto self = std::static_pointer_cast<ZeroTier>(shared_from_this());
            // Recovery waits for the runtime's workers to finish, and this handler may be running
            // inside one of them. A separate task lets the callback return first.
            runtime::SpawnOn(*loop_, [](std::shared_ptr<ZeroTier> s, zeroTierRuntimePtr r, zt::Address a) -> Task<void> {
                co_await s->recoverIdentityCollision(r, a);
            }(self, rt, rt->nodeAddress));
            break;
        }
        case K::ConfigPending:
            log::Debugln("[ZeroTier](%s) requesting configuration for network %016x", name, e.network);
            break;
        case K::ConfigReady:
            // Success forgets the last logged failure, so the same failure is logged again if it
            // comes back later.
            clearLoggedNetworkFailure(rt);
            if (adhoc) {
                log::Infoln("[ZeroTier](%s) network %016x ad-hoc configuration created", name, e.network);
            } else {
                log::Infoln("[ZeroTier](%s) network %016x controller configuration accepted", name, e.network);
            }
            break;
        case K::ConfigChanged:
            clearLoggedNetworkFailure(rt);
            if (adhoc) {
                log::Debugln("[ZeroTier](%s) network %016x ad-hoc configuration refresh accepted", name, e.network);
            } else {
                log::Debugln("[ZeroTier](%s) network %016x controller configuration update accepted", name, e.network);
            }
            break;
        case K::AccessDenied:
            if (invalidateNetwork(rt, errors::New("ZeroTier network access denied"), "")) {
                log::Warnln("[ZeroTier](%s) network %016x access denied", name, e.network);
            }
            break;
        case K::NotFound: {
            Error err = adhoc ? errors::New("unsupported ZeroTier ad-hoc network ID")
                              : errors::New("ZeroTier network not found or controller unsupported");
            if (invalidateNetwork(rt, err, "")) log::Warnln("[ZeroTier](%s) network %016x: %v", name, e.network, err);
            break;
        }
        case K::AuthRequired: {
            Result<std::string> url = zt::LoginURL(e.auth);
            // If no usable login URL can be formed the user has nothing to act on, so this becomes
            // an error and dials fail at once. With a URL they wait for the login instead.
            if (!url) {
                Error err = gofmt::Errorf("ZeroTier network authentication required: %w", url.Err());
                if (invalidateNetwork(rt, err, "")) log::Warnln("[ZeroTier](%s) network %016x: %v", name, e.network, err);
            } else if (invalidateNetwork(rt, Error(), *url)) {
                log::Infoln("[ZeroTier](%s) network %016x authentication required; complete login at %s", name,
                            e.network, *url);
            }
            break;
        }
        case K::NetworkLeft:
            if (invalidateNetwork(rt, errors::New("ZeroTier network was left"), "")) {
                log::Warnln("[ZeroTier](%s) network %016x was left", name, e.network);
            }
            break;
        case K::PeerIdentity:
            if (!e.role.empty()) {
                log::Debugln("[ZeroTier](%s) loaded %s root identity %s", name, e.role, zt::AddressString(e.peer));
            } else {
                log::Debugln("[ZeroTier](%s) loaded peer identity %s", name, zt::AddressString(e.peer));
            }
            break;
        case K::PeerPath:
            if (!e.role.empty()) {
                log::Debugln("[ZeroTier](%s) %s root %s authenticated path %s", name, e.role,
                             zt::AddressString(e.peer), e.endpoint);
            } else {
                log::Debugln("[ZeroTier](%s) peer %s authenticated path %s", name, zt::AddressString(e.peer), e.endpoint);
            }
            break;
        case K::PeerRoute:
            if (e.route == int(zt::RouteKind::Direct) && e.endpoint.empty()) {
                log::Debugln("[ZeroTier](%s) peer %s selected %d direct paths", name, zt::AddressString(e.peer),
                             e.pathCount);
            } else if (e.route == int(zt::RouteKind::Direct)) {
                log::Debugln("[ZeroTier](%s) peer %s selected direct route via %s", name, zt::AddressString(e.peer),
                             e.endpoint);
            } else if (e.route == int(zt::RouteKind::Relayed)) {
                log::Debugln("[ZeroTier](%s) peer %s selected upstream relay route", name, zt::AddressString(e.peer));
            } else {
                log::Debugln("[ZeroTier](%s) peer %s selected unknown route %d", name, zt::AddressString(e.peer),
                             e.route);
            }
            break;
        case K::SurfaceChanged:
            log::Debugln("[ZeroTier](%s) external surface changed %s -> %s after report from %s root %s; "
                         "revalidating %d paths",
                         name, e.previousEndpoint, e.endpoint, e.role, zt::AddressString(e.peer), e.pathCount);
            break;
        default:
            log::Debugln("[ZeroTier](%s) ignored unknown node event %d", name, int(e.kind));
            break;
    }
}

// ---- packet paths -------------------------------------------------------------------------------

void ZeroTier::onFrame(const zeroTierRuntimePtr& rt, zt::Frame& frame) {
    if (!rt) return;
    // The ring indexes have no lock, so this callback and runInboundFrames() both have to run on
    // the outbound's loop.
    if (frameCount_ < frameRing_.size()) {
        // The next free slot lies frameCount_ places after the head and wraps at the end. With
        // head 2046 and 3 frames waiting, the new one goes to 2049 % 2048 = 1.
        InboundFrame& slot = frameRing_[(frameHead_ + frameCount_) % frameRing_.size()];
        slot.runtime = rt->id;
        slot.frame.network = frame.network;
        slot.frame.source = frame.source;
        slot.frame.destination = frame.destination;
        slot.frame.etherType = frame.etherType;
        // Swapping hands over the payload without copying it. The node gets back the slot's old
        // buffer, which runInboundFrames() has emptied, so allocated memory goes round instead of
        // being allocated per frame.
        std::swap(slot.frame.payload, frame.payload);
        ++frameCount_;
        frameWake_->Wake();
        return;
    }
    uint64_t report = 0;
    {
        std::lock_guard lock(rt->dropMu);
        ++rt->dropCount;
        const auto now = std::chrono::steady_clock::now();
        // The first drop is reported at once and later ones at most every ten seconds, with the
        // sum since the last report. One drop at 0 s logs 1; 300 more in the next seconds log
        // nothing; another at 12 s logs 301.
        if (rt->dropLast == std::chrono::steady_clock::time_point{} || now - rt->dropLast >= std::chrono::seconds(10)) {
            report = rt->dropCount;
            rt->dropCount = 0;
            rt->dropLast = now;
        }
    }
    if (report != 0) {
        log::Warnln("[ZeroTier](%s) dropped %d inbound frames because the bridge queue is full", Name(), report);
    }
}

// Moves frames from the ring to the current device in batches: take up to 64, turn them into IP
// packets under operationMu_, then write them to the stack after the lock is released. The buffers
// are kept between passes.
Task<void> ZeroTier::runInboundFrames() {
    std::vector<InboundFrame> batch(kInboundBatch);
    std::vector<zt::Bytes> packets(kInboundBatch);
    std::vector<std::span<uint8_t>> spans;
    std::vector<Error> errs;
    spans.reserve(kInboundBatch);
    while (!ctx_->Done()) {
        if (frameCount_ == 0) {
            co_await frameWake_->Wait({});
            continue;
        }
        size_t n = 0;
        while (n < kInboundBatch && frameCount_ > 0) {
            InboundFrame& slot = frameRing_[frameHead_];
            batch[n].runtime = slot.runtime;
            batch[n].frame.network = slot.frame.network;
            batch[n].frame.source = slot.frame.source;
            batch[n].frame.destination = slot.frame.destination;
            batch[n].frame.etherType = slot.frame.etherType;
            std::swap(batch[n].frame.payload, slot.frame.payload);
            frameHead_ = (frameHead_ + 1) % frameRing_.size();
            --frameCount_;
            ++n;
        }
        spans.clear();
        errs.clear();
        TunnelPtr device;
        {
            // Runtime and device are read while operationMu_ is held, so an apply cannot change
            // the link between choosing the pair and translating the frames.
            co_await operationMu_.Lock();
            runtime::AsyncLockGuard guard(operationMu_);
            zeroTierRuntimePtr rt;
            {
                std::lock_guard lock(stateMu_);
                rt = runtime_;
                device = tunDevice_;
            }
            if (rt) {
                for (size_t i = 0; i < n; ++i) {
                    // Skips frames queued by an earlier runtime. It also keeps out packets[i],
                    // which may still hold bytes from a previous pass.
                    if (batch[i].runtime != rt->id) continue;
                    // An error does not stop the batch; it is collected and logged after the lock
                    // is released. The packet is tested separately, and a frame that yields no
                    // data for the stack adds no span.
                    if (Error err = rt->ipLink->HandleFrame(batch[i].frame, packets[i])) errs.push_back(err);
                    if (!packets[i].empty()) spans.emplace_back(packets[i]);
                }
            }
        }
        for (const Error& err : errs) log::Debugln("[ZeroTier](%s) process inbound frame: %v", Name(), err);
        if (device && !spans.empty()) {
            Result<size_t> w = device->Write(spans, 0);
            if (!w && !ctx_->Done()) {
                // Only a failure of the current device counts. If it was replaced during the
                // write, its error is expected and is neither recorded nor logged.
                const bool current = invalidateDevice(device, gofmt::Errorf("ZeroTier stack write failed: %w", w.Err()));
                if (current && !ZtClosedCause(w.Err())) log::Debugln("[ZeroTier](%s) stack write: %v", Name(), w.Err());
            }
        }
        for (size_t i = 0; i < n; ++i) batch[i].frame.payload.clear();
    }
}

Task<void> ZeroTier::runStackPackets(zeroTierRuntimePtr rt, TunnelPtr device) {
    const size_t size = device->MTU() > 0 ? size_t(device->MTU()) : 65536;
    const size_t count = std::max<size_t>(1, device->BatchSize());
    // One block is divided into equal slices, one per packet of a batch. With an MTU of 1400 and a
    // batch of 4 it holds 5600 bytes, and the third slice starts at 2800.
    std::vector<uint8_t> buffer(size * count);
    std::vector<std::span<uint8_t>> bufs;
    for (size_t i = 0; i < count; ++i) bufs.emplace_back(buffer.data() + i * size, size);
    std::vector<size_t> sizes(count);
    std::vector<Error> errs;
    Error readErr;
    while (!ctx_->Done()) {
        Result<size_t> n = co_await device->Read(bufs, sizes, 0);
        if (!n) {
            readErr = n.Err();
            break;
        }
        errs.clear();
        {
            co_await operationMu_.Lock();
            runtime::AsyncLockGuard guard(operationMu_);
            {
                std::lock_guard lock(stateMu_);
                // A replaced device ends its task here without touching the shared state, and the
                // packets just read are discarded because they belong to the old stack.
                if (rt != runtime_ || device != tunDevice_) co_return;
            }
            for (size_t i = 0; i < *n; ++i) {
                if (Error err = rt->ipLink->WritePacket(std::span<const uint8_t>(bufs[i].data(), sizes[i]))) {
                    errs.push_back(err);
                }
            }
        }
        for (const Error& err : errs) log::Debugln("[ZeroTier](%s) send IP packet: %v", Name(), err);
    }
    // Reached when the outbound closes or a read fails. Only the second case has an error to
    // record, and that has an effect only while this device is still the current one.
    if (ctx_->Done() || !readErr) co_return;
    const bool current = invalidateDevice(device, gofmt::Errorf("ZeroTier stack read failed: %w", readErr));
    if (current && !ZtClosedCause(readErr)) log::Errorln("[ZeroTier](%s) stack read: %v", Name(), readErr);
}

Task<Result<ZeroTier::LinkAndDevice>> ZeroTier::networkStackFor(netip::Addr ip) {
    // The call to itself runs on the loop, where this test is false, so it goes exactly one level
    // deep.
    if (!runtime::OnLoop(*loop_)) co_return co_await hop(networkStackFor(ip));
    co_await operationMu_.Lock();
    runtime::AsyncLockGuard guard(operationMu_);
    zeroTierRuntimePtr rt;
    TunnelPtr device;
    Error err;
    {
        std::lock_guard lock(stateMu_);
        rt = runtime_;
        device = tunDevice_;
        err = networkErr_;
    }
    if (!rt) co_return errors::New("ZeroTier core is not ready");
    if (err) co_return err;
    if (!device) co_return errors::New("ZeroTier stack is not ready");
    if (Error bad = rt->ipLink->ValidateDestination(ip)) co_return bad;
    {
        // Close() or an invalidation can change the state during validation, since neither waits
        // for operationMu_. Comparing again ensures that the link and device returned belong
        // together and were still current.
        std::lock_guard lock(stateMu_);
        if (rt != runtime_ || device != tunDevice_ || networkErr_) {
            co_return errors::New("ZeroTier stack changed while validating destination");
        }
    }
    co_return LinkAndDevice{rt->ipLink, device};
}

// Dials TCP through whatever stack is current.
class zeroTierNetDialer final : public dialer::NetDialer {
  public:
    explicit zeroTierNetDialer(std::shared_ptr<ZeroTier> z) : zeroTier_(std::move(z)) {}
    Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) override {
        Result<netip::AddrPort> ap = netip::ParseAddrPort(address);
        if (!ap) co_return ap.Err();
        // An IPv4 address written in IPv6-mapped form is reduced to plain IPv4, so it is validated
        // against the network's IPv4 addresses and routes.
        const netip::AddrPort dst(ap->Address().Unmap(), ap->Port());
        // The stack is looked up for each connection and not stored in the dialer, so an attempt
        // made after a reconfiguration uses the new device. The address must already be numeric;
        // names are resolved before this point.
        Result<ZeroTier::LinkAndDevice> ld = co_await zeroTier_->networkStackFor(dst.Address());
        if (!ld) co_return ld.Err();
        if (network.rfind("tcp", 0) != 0) co_return gofmt::Errorf("invalid network %q", network);
        co_return co_await ld->device->DialTCP(ctx, netip::AddrPort(), dst);
    }

  private:
    std::shared_ptr<ZeroTier> zeroTier_;
};

// The UDP socket handed to callers: every send is checked against the network it was opened on.
class zeroTierPacketConn final : public net::PacketConn {
  public:
    zeroTierPacketConn(net::PacketConnPtr pc, std::shared_ptr<ZeroTier> z, ZeroTier::LinkAndDevice ld)
        : pc_(std::move(pc)), zeroTier_(std::move(z)), ld_(std::move(ld)) {}
    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override { return pc_->ReadFrom(p); }
    Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) override {
        std::optional<netip::AddrPort> ap = addr ? addr->AddrPort() : std::nullopt;
        if (!ap || !ap->Address().IsValid()) {
            co_return net::IoResult{0, gofmt::Errorf("invalid ZeroTier UDP destination %v",
                                                     addr ? addr->String() : std::string("<nil>"))};
        }
        Result<ZeroTier::LinkAndDevice> ld = co_await zeroTier_->networkStackFor(ap->Address().Unmap());
        if (!ld) co_return net::IoResult{0, ld.Err()};
        // A socket is tied to the stack it was opened on. An update that reuses the device leaves
        // both pointers equal and sending goes on; a new device or runtime makes writes fail, and
        // the caller has to open a new socket.
        if (ld->link != ld_.link || ld->device != ld_.device) {
            co_return net::IoResult{0, errors::New("ZeroTier stack changed while packet connection was active")};
        }
        co_return co_await pc_->WriteTo(p, addr);
    }
    Error Close() override { return pc_->Close(); }
    net::AddrPtr LocalAddr() const override { return pc_->LocalAddr(); }
    Error SetDeadline(net::Deadline t) override { return pc_->SetDeadline(t); }
    Error SetReadDeadline(net::Deadline t) override { return pc_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return pc_->SetWriteDeadline(t); }
    net::PacketConnPtr Upstream() const override { return pc_; }

  private:
    net::PacketConnPtr pc_;
    std::shared_ptr<ZeroTier> zeroTier_;
    ZeroTier::LinkAndDevice ld_;
};

Task<Result<constant::ConnPtr>> ZeroTier::DialContext(ContextPtr ctx, MetadataPtr metadata) {
    if (!ctx) ctx = runtime::Context::Background();
    co_return co_await hop(dialOnLoop(ctx, metadata));
}

Task<Result<constant::ConnPtr>> ZeroTier::dialOnLoop(ContextPtr ctx, MetadataPtr metadata) {
    auto self = std::static_pointer_cast<ZeroTier>(shared_from_this());
    if (Error err = co_await ensureStarted(ctx)) co_return err;
    resolver::ResolverPtr own;
    bool six = false;
    {
        std::lock_guard lock(stateMu_);
        own = resolver_;
        six = resolverIPv6_;
    }
    auto netDialer = std::make_shared<zeroTierNetDialer>(self);
    Result<net::ConnPtr> conn = Error();
    // The direct path is taken only for a known destination address on a network without its own
    // resolver. Otherwise the general dialer does the resolving and hands the resulting addresses
    // to netDialer, so both paths end in the same stack.
    if (!metadata->DstIP.IsValid() || own) {
        std::vector<dialer::Option> opts = DialOptions();
        // Added when the network's own resolver is used but none of its managed addresses is IPv6,
        // which resolverIPv6_ recorded at the last commit.
        if (own && !six) opts.push_back(dialer::WithOnlySingleStack(true));
        opts.push_back(dialer::WithResolver(own ? own : resolver::DefaultResolver()));
        opts.push_back(dialer::WithNetDialer(netDialer));
        conn = co_await dialer::NewDialer(std::move(opts)).DialContext(ctx, "tcp", metadata->RemoteAddress());
    } else {
        const netip::AddrPort dst(metadata->DstIP.Unmap(), metadata->DstPort);
        conn = co_await netDialer->DialContext(ctx, "tcp", dst.String());
    }
    if (!conn) co_return conn.Err();
    if (!*conn) co_return errors::New("conn is nil");
    co_return NewConn(std::move(*conn), *this);
}

Task<Result<constant::PacketConnPtr>> ZeroTier::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
    if (!ctx) ctx = runtime::Context::Background();
    co_return co_await hop(listenOnLoop(ctx, metadata));
}

Task<Result<constant::PacketConnPtr>> ZeroTier::listenOnLoop(ContextPtr ctx, MetadataPtr metadata) {
    auto self = std::static_pointer_cast<ZeroTier>(shared_from_this());
    if (Error err = co_await ensureStarted(ctx)) co_return err;
    // Must come before the lookup below, which needs the destination address that this step fills
    // in.
    if (Error err = co_await ResolveUDP(ctx, metadata)) co_return err;
    Result<LinkAndDevice> ld = co_await networkStackFor(metadata->DstIP.Unmap());
    if (!ld) co_return ld.Err();
    // Mapped addresses are unmapped first and so count as IPv4. A true IPv6 destination gets a
    // socket bound to the IPv6 unspecified address with port 0, others the default local address.
    const bool six = metadata->DstIP.IsValid() && !metadata->DstIP.Unmap().Is4();
    const netip::AddrPort local = six ? netip::AddrPort(netip::Addr::IPv6Unspecified(), 0) : netip::AddrPort();
    Result<net::PacketConnPtr> pc = co_await ld->device->ListenUDP(ctx, local);
    if (!pc) co_return pc.Err();
    if (!*pc) co_return errors::New("packetConn is nil");
    // The wrapper keeps the same link and device the socket was opened on, which is what its write
    // check compares with later.
    auto wrapped = std::make_shared<zeroTierPacketConn>(std::move(*pc), self, *ld);
    co_return NewPacketConn(std::move(wrapped), std::static_pointer_cast<ProxyAdapter>(self));
}

Task<Error> ZeroTier::ResolveUDP(ContextPtr ctx, MetadataPtr metadata) {
    // Copied so that stateMu_ is released before the await. A null value tells the helper that the
    // network has no resolver of its own.
    resolver::ResolverPtr own;
    {
        std::lock_guard lock(stateMu_);
        own = resolver_;
    }
    co_return co_await ipStackResolveUDP(std::move(ctx), std::move(metadata), Settings().Prefer, own);
}

}  // namespace core::adapter::outbound
