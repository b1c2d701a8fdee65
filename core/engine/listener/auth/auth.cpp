#include "core/engine/listener/auth/auth.h"

#include "core/engine/common/atomic/atomic.h"

namespace core::listenerauth {

namespace {

class authStore final : public AuthStore {
  public:
    explicit authStore(auth::AuthenticatorPtr a) : a_(std::move(a)) {}
    auth::AuthenticatorPtr Authenticator() const override { return a_.Load(); }
    void SetAuthenticator(auth::AuthenticatorPtr a) override { a_.Exchange(std::move(a)); }

  private:
    atomic::SharedCell<const auth::Authenticator> a_;
};

class nilAuthStore final : public AuthStore {
  public:
    auth::AuthenticatorPtr Authenticator() const override { return nullptr; }
    void SetAuthenticator(auth::AuthenticatorPtr) override {}
};

}  // namespace

AuthStorePtr NewAuthStore(auth::AuthenticatorPtr authenticator) {
    return std::make_shared<authStore>(std::move(authenticator));
}

const AuthStorePtr& Default() {
    static const AuthStorePtr store = NewAuthStore(nullptr);
    return store;
}

const AuthStorePtr& Nil() {
    static const AuthStorePtr store = std::make_shared<nilAuthStore>();
    return store;
}

}  // namespace core::listenerauth
