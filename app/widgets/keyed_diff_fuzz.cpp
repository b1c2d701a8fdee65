// Applies arbitrary snapshot sequences (duplicate keys included) to the keyed list. Invariant: the
// displayed keys are the new keys and the leaving ones, each once, and every new key is present.
#include <cstdlib>
#include <set>

#include "app/widgets/keyed_list.h"

using app::widgets::KeyedEntry;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::vector<KeyedEntry> shown;
    std::size_t i = 0;
    while (i < size) {
        const std::size_t n = data[i++] % 16;
        std::vector<std::pair<QString, QVariant>> snap;
        for (std::size_t k = 0; k < n && i < size; ++k, ++i) snap.emplace_back(QString::number(data[i] % 24), QVariant());
        std::set<QString> oldLeaving, newKeys;
        for (const auto& e : shown) oldLeaving.insert(e.key);
        for (const auto& [key, item] : snap) {
            newKeys.insert(key);
            oldLeaving.erase(key);
        }
        auto r = app::widgets::diffKeyed(shown, snap);
        std::set<QString> seen;
        for (const auto& e : r.entries) {
            if (!seen.insert(e.key).second) std::abort();  // a key twice
            if (e.leaving != !newKeys.contains(e.key)) std::abort();
        }
        std::set<QString> want = newKeys;
        want.insert(oldLeaving.begin(), oldLeaving.end());
        if (seen != want) std::abort();
        shown = std::move(r.entries);
        // Some leaving rows finish shrinking.
        if (i < size && data[i++] & 1) std::erase_if(shown, [](const KeyedEntry& e) { return e.leaving; });
    }
    return 0;
}
