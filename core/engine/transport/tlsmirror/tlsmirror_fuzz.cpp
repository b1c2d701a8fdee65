// Peer bytes as a first record, as the record stream that follows, and as enrolment bodies.

#include <cstddef>
#include <cstdint>

#include "core/engine/common/net/deadline/deadline.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/tlsmirror/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace core;
    using namespace core::tlsmirror;
    const ByteView in(data, size);
    Error why;
    (void)examineFirstRecord(in, &why);
    (void)unmarshalEnrollmentConfirmationReq(in);
    (void)unmarshalEnrollmentConfirmationResp(in);
    runtime::RunSync([&]() -> runtime::Task<void> {
        auto [a, b] = deadline::Pipe();
        runtime::Spawn([](net::ConnPtr w, Bytes bytes) -> runtime::Task<void> {
            (void)co_await w->Write(bytes);
            (void)w->Close();
        }(a, Bytes(in.begin(), in.end())));
        bufReader reader(b, {});
        for (int i = 0; i < 64; ++i) {
            readResult r = co_await readRecord(reader);
            if (!r.rec) break;
        }
        (void)b->Close();
    });
    return 0;
}
