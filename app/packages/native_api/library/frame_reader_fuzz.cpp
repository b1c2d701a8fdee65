// The pipe's frame reader over outside bytes, taken in chunks whose sizes the input also picks.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "app/packages/native_api/library/frame_reader.h"

// Picks a chunk size from 1 to 64 with the first input byte and feeds the rest through space(),
// room() and commit(), never writing more than fits. A finished item shorter than its 5 leading
// bytes traps, and a frame that is too large ends the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::size_t chunk = 1 + data[0] % 64;
    app::native_api::FrameReader reader;
    std::size_t at = 1;
    while (at < size) {
        const std::size_t n = std::min({chunk, reader.room(), std::size_t(size - at)});
        if (n == 0) break;
        std::memcpy(reader.space(), data + at, n);
        at += n;
        switch (reader.commit(n)) {
            case app::native_api::FrameReader::Status::frame:
                if (reader.take().size() < 5) __builtin_trap();
                break;
            case app::native_api::FrameReader::Status::tooLarge:
                return 0;
            case app::native_api::FrameReader::Status::more:
                break;
        }
    }
    return 0;
}
