/*
 * Keeps the process-wide identity list behind one mutex: a reader gets its own copy, and a set
 * replaces the whole list.
 */
#include "core/engine/config/identities.h"

#include <mutex>

namespace core::config {
namespace {

std::mutex identitiesMu;  // guards identities
std::vector<std::string> identities;

}  // namespace

std::vector<std::string> AgeIdentities() {
    std::lock_guard lock(identitiesMu);
    return identities;
}

void SetAgeIdentities(std::vector<std::string> list) {
    std::lock_guard lock(identitiesMu);
    identities = std::move(list);
}

}  // namespace core::config
