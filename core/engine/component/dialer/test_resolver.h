/*
 * Serves look-ups from a list parsed once at construction: the three address look-ups bump a
 * public counter and return the whole list or one family of it, whatever the name, while message
 * exchange and ECH look-ups give the not-found error.
 */
#pragma once

// A resolver for the dialer's tests.

#include <atomic>
#include <string>
#include <vector>

#include "core/engine/common/runtime/await.h"
#include "core/engine/component/resolver/resolver.h"

namespace core::dialer {

// Answers every name with fixed lists, and counts which look-ups were asked.
class FixedResolver final : public resolver::Resolver {
  public:
    explicit FixedResolver(std::vector<std::string> ips) {
        // Precondition: each string parses as an address, as the result is dereferenced directly.
        for (const auto& s : ips) ips_.push_back(*netip::ParseAddr(s));
    }
    void ClearCache() override {}
    runtime::Task<Result<dnsmsg::Msg>> ExchangeContext(runtime::ContextPtr, const dnsmsg::Msg&) override {
        co_return resolver::ErrIPNotFound;
    }
    bool Invalid() const override { return true; }
    void ResetConnection() override {}
    runtime::Task<Result<std::vector<uint8_t>>> ResolveECH(runtime::ContextPtr, std::string) override {
        co_return resolver::ErrIPNotFound;
    }
    runtime::Task<Result<resolver::Addrs>> LookupIP(runtime::ContextPtr, std::string) override {
        all.fetch_add(1);
        co_return ips_;
    }
    runtime::Task<Result<resolver::Addrs>> LookupIPv4(runtime::ContextPtr, std::string) override {
        v4.fetch_add(1);
        co_return pick(true);
    }
    runtime::Task<Result<resolver::Addrs>> LookupIPv6(runtime::ContextPtr, std::string) override {
        v6.fetch_add(1);
        co_return pick(false);
    }
    std::atomic<int> all{0}, v4{0}, v6{0};

  private:
    resolver::Addrs pick(bool want4) const {
        resolver::Addrs out;
        for (const auto& ip : ips_) {
            // Unmap makes an IPv4-mapped IPv6 address count as IPv4, though it is returned in its
            // mapped form. A list without the wanted family gives an empty result, not an error.
            if (ip.Unmap().Is4() == want4) out.push_back(ip);
        }
        return out;
    }
    resolver::Addrs ips_;
};

}  // namespace core::dialer
