#pragma once

// ParseProxy: one proxy mapping of the configuration (an entry of `proxies` or of a provider's
// payload) into a ready outbound: the kind picked by `type`, the mapping decoded into that kind's
// option record, the kind's constructor, the multiplexing wrapper when `smux` asks for it, and the
// self-closing wrapper around it all. The only place that knows the table of proxy kinds.

#include <functional>
#include <string>
#include <vector>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/common/yaml/yaml.h"

namespace core::adapter {

extern const Error ErrMissingType;  // "missing type"

// Filled by the option functions before the mapping is read.
struct proxyOption {
    constant::DialerPtr DialerForAPI;
    constant::TunnelPtr TunnelForAPI;  // resolves dialer-proxy names
    std::string ProviderName;
};
using ProxyOption = std::function<void(proxyOption&)>;

ProxyOption WithTunnelForAPI(constant::TunnelPtr tunnel);
ProxyOption WithProviderName(std::string name);

// The proxy for mapping (its outbound with health state, see adapter.h), or the first error:
// "missing type", "unsupport proxy type: %s", the option decoder's error, the constructor's, the
// multiplexing wrapper's. The mapping is only read; nothing is dialled or resolved here.
Result<constant::ProxyPtr> ParseProxy(const yaml::Mapping& mapping, const std::vector<ProxyOption>& options = {});

// Whether ParseProxy may build mapping on another thread, ahead of the entries before it, with the
// same result as in document order: true for the kinds whose construction has no effect beyond the
// proxy it makes (Shadowsocks, SOCKS5, HTTP). The options must be as safe to share.
bool CanParseAhead(const yaml::Mapping& mapping);

// The outbound alone, as ParseProxy builds it before wrapping it.
Result<outbound::ProxyAdapterPtr> parseProxyAdapter(const yaml::Mapping& mapping,
                                                    const std::vector<ProxyOption>& options = {});

}  // namespace core::adapter
