// Feeds arbitrary bytes to the DNS listener's request path as one UDP datagram: the header check,
// parsing, the hosts, fake-IP and mapping steps, the resolver (over an rcode client, so nothing
// leaves the process) with its cache, EDNS, truncation and packing. A reply must parse again.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/engine/common/runtime/task.h"
#include "core/engine/dns/clients.h"
#include "core/engine/dns/resolver.h"
#include "core/engine/dns/server.h"

namespace {

using namespace core;

resolver::ServicePtr makeService() {
    auto hosts = std::make_shared<resolver::Hosts>();
    (void)hosts->Insert("hosts.example", *resolver::NewHostValue({"10.0.0.1", "2001:db8::1"}));
    (void)hosts->Insert("+.alias.example", *resolver::NewHostValue({"hosts.example"}));
    resolver::SetDefaultHosts(hosts);
    auto skipper = std::make_shared<fakeip::Skipper>();
    auto pool = *fakeip::New(*netip::ParsePrefix("198.18.0.0/16"), 1000);
    auto pool6 = *fakeip::New(*netip::ParsePrefix("fc00::/64"), 1000);
    auto enhancer = dns::NewEnhancer(true, constant::DNSMode::FakeIP, pool, pool6, skipper, 1, true);
    auto r = dns::NewResolverFromClient(*dns::newRCodeClient("success"));
    return dns::NewService(std::make_shared<dns::Resolvers>(r, nullptr, nullptr), enhancer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const resolver::ServicePtr service = makeService();
    std::span<const uint8_t> in(data, size);
    auto reply = runtime::RunSync(dns::detail::ReplyToDatagram(service, in));
    if (reply) {
        dnsmsg::Msg m;
        if (m.Unpack(*reply) || reply->size() > dnsmsg::MaxMsgSize) __builtin_trap();
    }
    return 0;
}
