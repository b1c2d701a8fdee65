// Peer bytes through a server session's frame reader, and as a padding scheme.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/anytls/padding/padding.h"
#include "core/engine/transport/anytls/session/session.h"
#include "tests/support/memory_pair.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace core;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (anytls::padding::FactoryPtr f = anytls::padding::NewPaddingFactory(text)) {
        (void)anytls::padding::Fits(*f);
        for (uint32_t p = 0; p < 4; ++p) (void)f->GenerateRecordPayloadSizes(p);
    }
    tests::support::MemoryConnPair p = tests::support::MemoryPair();
    auto ref = std::make_shared<anytls::padding::SchemeRef>();
    runtime::RunSync([&]() -> runtime::Task<void> {
        (void)co_await p.client->Write({data, size});
        (void)p.client->CloseWrite();
        anytls::session::StreamHandler drop = [](anytls::session::StreamPtr s) -> runtime::Task<void> {
            (void)s->Close();
            co_return;
        };
        (void)co_await anytls::session::ServeSession(p.server, ref, std::move(drop));
    });
    (void)p.client->Close();
    return 0;
}
