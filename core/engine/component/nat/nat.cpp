/*
 * Keeps a two-level concurrent map: a flow key leads to an entry with the flow's packet sender,
 * and the entry has its own maps of sockets and locks. Only GetOrCreate makes entries, so until it
 * has run for a key the per-destination calls do nothing or report the flow as absent. The
 * write-back proxy is independent of the table and forwards replies to a target that can be
 * swapped while in use.
 */
#include "core/engine/component/nat/nat.h"

#include "core/engine/common/atomic/atomic.h"
#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/xsync/map.h"
#include "core/engine/common/xsync/map_extra.h"

namespace core::nat {

namespace {

// Serialises the making of one per-destination socket of a flow.
class localLock final : public constant::LocalConnLock {
  public:
    runtime::Task<void> Lock() override { co_await mu_.Lock(); }
    void Unlock() override { mu_.Unlock(); }

  private:
    runtime::AsyncMutex mu_;
};

class writeBackProxy final : public constant::WriteBackProxy {
  public:
    explicit writeBackProxy(constant::WriteBackPtr wb) : wb_(std::move(wb)) {}
    runtime::Task<net::IoResult> WriteBack(std::span<const uint8_t> b, net::AddrPtr addr) override {
        // Loads the target once, so the null check and the call use the same one even if
        // UpdateWriteBack swaps it meanwhile. The bytes behind b must stay valid until the task
        // completes.
        constant::WriteBackPtr wb = wb_.Load();
        if (!wb) co_return net::IoResult{0, net::ErrClosed};
        co_return co_await wb->WriteBack(b, std::move(addr));
    }
    // Writes that have already loaded the old target finish on it; later ones use the new one, or
    // get ErrClosed if it is null.
    void UpdateWriteBack(constant::WriteBackPtr target) override { wb_.Exchange(std::move(target)); }

  private:
    atomic::SharedCell<constant::WriteBackTarget> wb_;
};

}  // namespace

// Shared ownership lets a method that has fetched an entry finish with it after Delete has taken
// it out of the table.
struct Table::entry {
    constant::PacketSenderPtr PacketSender;
    xsync::Map<std::string, net::PacketConnPtr> LocalUDPConnMap;
    xsync::Map<std::string, constant::LocalConnLockPtr> LocalLockMap;
};

struct Table::Impl {
    xsync::Map<std::string, std::shared_ptr<entry>> mapping;
};

Table::Table() : impl_(std::make_unique<Impl>()) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
Table::~Table() = default;

std::unique_ptr<Table> New() { return std::make_unique<Table>(); }

std::pair<constant::PacketSenderPtr, bool> Table::GetOrCreate(
    std::string_view key, const std::function<constant::PacketSenderPtr()>& maker) {
    // The map computes under the key's bucket lock, so racing callers make one sender.
    auto [e, loaded] = impl_->mapping.LoadOrStoreFn(std::string(key), [&] {
        // Runs only for an absent key. The sender is set before the entry is stored, so other
        // callers do not see an entry still waiting for it.
        auto made = std::make_shared<entry>();
        made->PacketSender = maker();
        return made;
    });
    return {e->PacketSender, loaded};
}

void Table::Delete(std::string_view key) { impl_->mapping.Delete(std::string(key)); }

constant::PacketSenderPtr Table::Get(std::string_view key) {
    std::shared_ptr<entry> e = getEntry(key);
    return e ? e->PacketSender : nullptr;
}

int64_t Table::Size() { return impl_->mapping.Size(); }

std::shared_ptr<Table::entry> Table::getEntry(std::string_view key) {
    auto [e, ok] = impl_->mapping.Load(std::string(key));
    return ok ? e : nullptr;
}

// Null means either that the flow is unknown or that it has no socket for addr.
net::PacketConnPtr Table::GetForLocalConn(std::string_view lAddr, std::string_view addr) {
    std::shared_ptr<entry> e = getEntry(lAddr);
    if (!e) return nullptr;
    auto [pc, ok] = e->LocalUDPConnMap.Load(std::string(addr));
    return ok ? pc : nullptr;
}

// False means the flow is unknown and conn was not stored.
bool Table::AddForLocalConn(std::string_view lAddr, std::string_view addr, net::PacketConnPtr conn) {
    std::shared_ptr<entry> e = getEntry(lAddr);
    if (!e) return false;
    e->LocalUDPConnMap.Store(std::string(addr), std::move(conn));
    return true;
}

// The key passed to visit is a view, so visit must copy it to keep it.
void Table::RangeForLocalConn(std::string_view lAddr,
                              const std::function<bool(std::string_view, const net::PacketConnPtr&)>& visit) {
    std::shared_ptr<entry> e = getEntry(lAddr);
    if (!e) return;
    e->LocalUDPConnMap.Range(
        [&](const std::string& k, const net::PacketConnPtr& pc) { return visit(k, pc); });
}

// A null lock means the flow is unknown, so callers must check it before locking.
std::pair<constant::LocalConnLockPtr, bool> Table::GetOrCreateLockForLocalConn(std::string_view lAddr,
                                                                               std::string_view key) {
    std::shared_ptr<entry> e = getEntry(lAddr);
    if (!e) return {nullptr, false};
    return e->LocalLockMap.LoadOrStoreFn(
        std::string(key), [] { return constant::LocalConnLockPtr(std::make_shared<localLock>()); });
}

void Table::DeleteForLocalConn(std::string_view lAddr, std::string_view addr) {
    if (std::shared_ptr<entry> e = getEntry(lAddr)) e->LocalUDPConnMap.Delete(std::string(addr));
}

// A later GetOrCreateLockForLocalConn makes a new lock, which does not exclude holders of the
// removed one.
void Table::DeleteLockForLocalConn(std::string_view lAddr, std::string_view key) {
    if (std::shared_ptr<entry> e = getEntry(lAddr)) e->LocalLockMap.Delete(std::string(key));
}

constant::WriteBackProxyPtr NewWriteBackProxy(constant::WriteBackPtr wb) {
    return std::make_shared<writeBackProxy>(std::move(wb));
}

}  // namespace core::nat
