/*
 * Copies bytes out of a shrinking view, appends them to a string, and repeats short reads until a
 * buffer is full.
 */
#include "core/engine/common/io/io.h"

namespace core::io {

Result<size_t> BytesReader::Read(std::span<uint8_t> buf) {
    // Succeeds even at the end of the data, so ErrEOF goes only to a caller that asked for bytes.
    if (buf.empty()) return size_t{0};
    if (data_.empty()) return errors::ErrEOF;
    size_t n = std::min(buf.size(), data_.size());
    std::memcpy(buf.data(), data_.data(), n);
    data_ = data_.subspan(n);
    return n;
}

Error StringWriter::Write(std::span<const uint8_t> data) {
    out_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
}

Error ReadFull(Reader& r, std::span<uint8_t> buf) {
    size_t done = 0;
    while (done < buf.size()) {
        auto n = r.Read(buf.subspan(done));
        if (!n) {
            // With 2 bytes left and 4 wanted, the second Read hits the end with done at 2, which
            // gives ErrUnexpectedEOF.
            if (errors::Is(n.Err(), errors::ErrEOF))
                return done == 0 ? errors::ErrEOF : errors::ErrUnexpectedEOF;
            return n.Err();
        }
        if (*n == 0) return errors::ErrUnexpectedEOF;  // a reader that stalls would loop forever
        done += *n;
    }
    return {};
}

}  // namespace core::io
