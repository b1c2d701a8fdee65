// Reads hostile serialised domain sets and queries whatever loads.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/engine/common/io/io.h"
#include "core/engine/component/trie/domain_set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    core::io::BytesReader r({data, size});
    auto set = core::trie::ReadDomainSetBin(r);
    if (!set) return 0;
    // The first star unwraps the Result, the second the shared pointer it holds.
    const auto& s = **set;
    (void)s.Has("a.b.c");
    (void)s.Has("");
    (void)s.Has("x.*.+.");
    size_t n = 0;
    // The callback returns false at the 10000th key and so ends the walk, which bounds the
    // callbacks per input.
    s.Foreach([&](const std::string&) { return ++n < 10000; });
    std::string out;
    core::io::StringWriter w(out);
    (void)s.WriteBin(w);
    return 0;
}
