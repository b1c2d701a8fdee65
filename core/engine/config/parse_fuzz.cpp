// Parses outside document text the whole way, as the core does before an apply: every failure must
// be a returned error. The home directory is a fresh temporary folder, so the files that rule sets
// and providers name (and a cache file) stay inside it; nothing is loaded or fetched by a parse.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/engine/config/config.h"
#include "core/engine/constant/path.h"
#include "core/engine/log/log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/zv-config-fuzz-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    core::constant::SetHomeDir(dir);
    core::log::SetLevel(core::log::LogLevel::kSilent);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto raw = core::config::UnmarshalRawConfig(text);
    if (!raw) return 0;
    // A fake-IP pool in the cache file would keep state between runs.
    raw->Profile.StoreFakeIP = false;
    // The parse logs at the document's level; the fuzzer stays quiet.
    raw->LogLevel = core::log::LogLevel::kSilent;
    (void)core::config::ParseRawConfig(*raw);
    return 0;
}
