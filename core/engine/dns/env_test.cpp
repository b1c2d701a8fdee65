// Every test of the package runs with a system resolver that refuses at once, so that nothing
// reaches the machine's configured DNS servers.

#include <gtest/gtest.h>

#include "core/engine/dns/clients.h"
#include "core/engine/dns/resolver.h"

namespace core::dns {
namespace {

class LocalOnly : public ::testing::Environment {
  public:
    void SetUp() override {
        auto main = NewResolverFromClient(*newRCodeClient("refused"));
        resolver::SetSystemResolver(std::make_shared<Resolvers>(main, nullptr, nullptr));
        detail::SetResolvConf("/nonexistent/resolv.conf");
    }
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new LocalOnly);

}  // namespace
}  // namespace core::dns
