#include "core/engine/config/users.h"

namespace core::config {

std::vector<AuthUser> parseAuthentication(const std::vector<std::string>& rawRecords) {
    std::vector<AuthUser> users;
    for (const std::string& line : rawRecords) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        users.push_back({line.substr(0, colon), line.substr(colon + 1)});
    }
    return users;
}

}  // namespace core::config
