#pragma once

// What a ZeroTier node needs to exist without starting: a state store in memory and a dialer for
// its sender that refuses, so that whatever the node sends is dropped. Tests and fuzz targets drive
// such a node with packets of their own.

#include <map>
#include <string>

#include "core/engine/common/runtime/task.h"
#include "core/engine/constant/conn.h"
#include "core/engine/transport/zerotier/zerotier.h"

namespace tests::support {

class MemFS final : public core::zerotier::StateFS {
  public:
    core::Result<core::zerotier::Bytes> Open(const std::string& name) override {
        auto it = files.find(name);
        if (it == files.end()) return core::errors::New("absent");
        return it->second;
    }
    core::Error WriteFile(const std::string& name, core::zerotier::ByteView data, unsigned perm) override {
        files[name] = core::zerotier::Bytes(data.begin(), data.end());
        perms[name] = perm;
        return core::Error();
    }
    core::Error Remove(const std::string& name) override {
        files.erase(name);
        return core::Error();
    }
    std::map<std::string, core::zerotier::Bytes> files;
    std::map<std::string, unsigned> perms;
};

class UnusedDialer final : public core::constant::Dialer {
  public:
    core::runtime::Task<core::Result<core::net::ConnPtr>> DialContext(core::runtime::ContextPtr, std::string,
                                                                      std::string) override {
        co_return core::errors::New("unused");
    }
    core::runtime::Task<core::Result<core::net::PacketConnPtr>> ListenPacket(core::runtime::ContextPtr,
                                                                             std::string, std::string,
                                                                             core::netip::AddrPort) override {
        co_return core::errors::New("unused");
    }
};

}  // namespace tests::support
