/*
 * Assembles frames in place: the caller writes at most room() bytes at space() and reports them
 * with commit(), which moves from header to payload and back. After a frame status, take() must
 * fetch the item before the next header completes, since that overwrites it.
 */
#include "app/packages/native_api/library/frame_reader.h"

#include "app/packages/native_api/abi_codec.h"
#include "app/packages/native_api/native_api_abi.h"

namespace app::native_api {

namespace {
constexpr std::size_t kItemHeader = 5;  // byte-list length and type byte
}

char* FrameReader::space() {
    if (!inPayload_) return reinterpret_cast<char*>(header_) + headerGot_;
    return item_.data() + kItemHeader + payloadGot_;
}

std::size_t FrameReader::room() const {
    if (!inPayload_) return sizeof(header_) - headerGot_;
    return payloadSize_ - payloadGot_;
}

FrameReader::Status FrameReader::commit(std::size_t n) {
    if (!inPayload_) {
        headerGot_ += n;
        if (headerGot_ < sizeof(header_)) return Status::more;
        headerGot_ = 0;
        const std::uint32_t size = GetU32(header_);
        if (size > kMaxFrameBytes) return Status::tooLarge;
        payloadSize_ = size;
        payloadGot_ = 0;
        item_.assign(kItemHeader + size, '\0');
        // The length also counts the type byte. A frame of size 0 gets length 1 and is complete at
        // once, without another commit().
        PutU32(item_.data(), size + 1);
        item_[4] = static_cast<char>(ZV_NATIVE_FRAME_DATA);
        inPayload_ = true;
    } else {
        payloadGot_ += n;
    }
    if (payloadGot_ < payloadSize_) return Status::more;
    inPayload_ = false;
    return Status::frame;
}

std::string FrameReader::take() {
    std::string out = std::move(item_);
    item_.clear();
    return out;
}

}  // namespace app::native_api
