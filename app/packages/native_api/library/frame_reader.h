#pragma once

// Reads the pipe's frames (a 4-byte little-endian length, then that many bytes) straight into the
// item that goes to the app: the byte-list length, the data frame's type byte, the payload. Nothing
// is allocated before a frame's length is known and accepted.

#include <cstddef>
#include <cstdint>
#include <string>

namespace app::native_api {

inline constexpr std::uint32_t kMaxFrameBytes = 67108864;

class FrameReader {
  public:
    enum class Status { more, frame, tooLarge };

    // Where the next bytes go, and how many fit there.
    char* space();
    std::size_t room() const;
    // Takes `n` bytes written at space(). `frame`: take() holds the item of a whole frame.
    Status commit(std::size_t n);
    // The complete item: byte-list length, type 3, payload.
    std::string take();
    // Whether a frame was started and not finished.
    bool partial() const { return headerGot_ > 0 || inPayload_; }

  private:
    unsigned char header_[4] = {};
    std::size_t headerGot_ = 0;
    bool inPayload_ = false;
    std::string item_;
    std::size_t payloadGot_ = 0;
    std::size_t payloadSize_ = 0;
};

}  // namespace app::native_api
