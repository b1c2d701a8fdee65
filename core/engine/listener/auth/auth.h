#pragma once

// User stores of the inbounds: the process-wide default store that the configuration's users fill,
// a store that asks for no authentication, and stores of an inbound's own users.

#include <memory>

#include "core/engine/component/auth/auth.h"

namespace core::listenerauth {

class AuthStore {
  public:
    virtual ~AuthStore() = default;
    // The authenticator in force; null asks for no authentication.
    virtual auth::AuthenticatorPtr Authenticator() const = 0;
    virtual void SetAuthenticator(auth::AuthenticatorPtr authenticator) = 0;
};
using AuthStorePtr = std::shared_ptr<AuthStore>;

// A store holding the given authenticator; safe to read while it is replaced.
AuthStorePtr NewAuthStore(auth::AuthenticatorPtr authenticator);

// The process-wide store of the configuration's users.
const AuthStorePtr& Default();
// Always no authenticator; SetAuthenticator does nothing.
const AuthStorePtr& Nil();

}  // namespace core::listenerauth
