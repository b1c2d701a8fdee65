#include "core/engine/component/auth/auth.h"

namespace core::auth {
namespace {

class AlwaysValidAuthenticator final : public Authenticator {
  public:
    std::vector<std::string> Users() const override { return {}; }
    bool Verify(std::string_view, std::string_view) const override { return true; }
};

}  // namespace

const AuthenticatorPtr& AlwaysValid() {
    static const AuthenticatorPtr instance = std::make_shared<AlwaysValidAuthenticator>();
    return instance;
}

}  // namespace core::auth
