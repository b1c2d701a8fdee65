#pragma once

// unbound serving DNS over TLS on 127.0.0.1 with a test PKI's leaf, from local data only.

#include <memory>
#include <string>
#include <vector>

#include "tests/support/dns/dns_peers.h"
#include "tests/support/tls_peers.h"

namespace tests::dns {

class UnboundTLS : public Peer {
  public:
    // localData as for Unbound; serverLines are more "server:" settings ("tcp-idle-timeout: 200").
    // tlsName is a name of the leaf: the port counts as this peer's once kdig, trusting only the
    // PKI's CA, has read a record of this peer's own over TLS on it.
    static std::unique_ptr<UnboundTLS> Start(const support::TestPki& pki, const std::string& tlsName,
                                             const std::vector<std::string>& localData,
                                             const std::vector<std::string>& serverLines = {});
};

}  // namespace tests::dns
