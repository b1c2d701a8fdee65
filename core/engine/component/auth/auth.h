#pragma once

// The contract between the local proxy inbounds and the users they accept.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace core::auth {

// Never changed after it is built, so any number of tasks may call it at once.
class Authenticator {
  public:
    virtual ~Authenticator() = default;
    // The known user names.
    virtual std::vector<std::string> Users() const = 0;
    // True when the pair is accepted.
    virtual bool Verify(std::string_view user, std::string_view pass) const = 0;
};
using AuthenticatorPtr = std::shared_ptr<const Authenticator>;

// The one process-wide authenticator that accepts every name and password and lists no users.
const AuthenticatorPtr& AlwaysValid();

struct AuthUser {
    std::string User;
    std::string Pass;
};

// The authenticator over users, or none for an empty list. A later user of the same name replaces
// the password of an earlier one; Users lists every entry, repeated names included.
AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users);

}  // namespace core::auth
