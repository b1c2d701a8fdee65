/*
 * Checks user names and passwords, either against a table filled once at construction or by
 * accepting every pair. NewAuthenticator returns null for an empty user list, so its callers must
 * handle null; AlwaysValid returns a real object instead.
 */
#include "core/engine/component/auth/auth.h"

#include <map>

#include <openssl/crypto.h>

namespace core::auth {
namespace {

class AlwaysValidAuthenticator final : public Authenticator {
  public:
    std::vector<std::string> Users() const override { return {}; }
    bool Verify(std::string_view, std::string_view) const override { return true; }
};

class inMemoryAuthenticator final : public Authenticator {
  public:
    explicit inMemoryAuthenticator(const std::vector<AuthUser>& users) {
        for (const AuthUser& u : users) {
            // For a repeated user the last password wins, while Users() lists the name once per
            // entry.
            storage_.insert_or_assign(u.User, u.Pass);
            usernames_.push_back(u.User);
        }
    }
    std::vector<std::string> Users() const override { return usernames_; }
    bool Verify(std::string_view user, std::string_view pass) const override {
        auto it = storage_.find(user);
        if (it == storage_.end()) return false;
        // Compared in time independent of where the texts differ.
        const std::string& want = it->second;
        // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must be
        // equal first.
        if (want.size() != pass.size()) return false;
        return CRYPTO_memcmp(want.data(), pass.data(), want.size()) == 0;
    }

  private:
    // std::less<> lets find take a string_view without building a string.
    std::map<std::string, std::string, std::less<>> storage_;
    std::vector<std::string> usernames_;
};

}  // namespace

AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users) {
    if (users.empty()) return nullptr;
    return std::make_shared<inMemoryAuthenticator>(users);
}

const AuthenticatorPtr& AlwaysValid() {
    static const AuthenticatorPtr instance = std::make_shared<AlwaysValidAuthenticator>();
    return instance;
}

}  // namespace core::auth
