#pragma once

// Forward error correction of the KCP sessions: every packet carries a 6-byte header (sequence
// number, type, little-endian); data packets add their own 2-byte size, so that a group of
// `dataShards` data packets, padded with zeros to the longest, gives `parityShards` parity
// packets by Reed-Solomon coding over GF(2^8) (polynomial 0x11d, a systematic Vandermonde matrix).

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/engine/common/pool/pool.h"

namespace core::kcp {

inline constexpr size_t kFecHeaderSize = 6;
inline constexpr size_t kFecHeaderSizePlus2 = kFecHeaderSize + 2;
inline constexpr uint16_t kTypeData = 0xf1, kTypeParity = 0xf2;

// Reed-Solomon erasure code with `data` data and `parity` parity shards of equal size.
class ReedSolomon {
  public:
    // Null when the counts are out of range (each at least 1, together at most 256).
    static std::unique_ptr<ReedSolomon> New(int data, int parity);
    // shards: data then parity, each of the same size; fills the parity shards.
    void Encode(std::span<const std::span<uint8_t>> shards) const;
    // Rebuilds the missing data shards (present = false) from any `data` present shards; the
    // missing ones must already have the size of the others. False when too few are present.
    bool ReconstructData(std::span<const std::span<uint8_t>> shards, std::span<const bool> present) const;

  private:
    ReedSolomon(int data, int parity);
    int data_, parity_;
    std::vector<uint8_t> matrix_;  // (data + parity) rows of data columns
};

// Adds the FEC headers to outgoing packets and makes the parity packets of each full group.
class FecEncoder {
  public:
    // offset: where the FEC header starts in each packet (after the cipher's header).
    static std::unique_ptr<FecEncoder> New(int dataShards, int parityShards, size_t offset);
    // packet: the whole packet with the FEC header's room at offset; the header is written. When
    // it completes a group, gives the group's parity packets (each with the same room in front of
    // its FEC header), valid until the next call; else nothing.
    std::span<std::vector<uint8_t>> Encode(std::span<uint8_t> packet);

  private:
    FecEncoder(int dataShards, int parityShards, size_t offset);
    std::unique_ptr<ReedSolomon> codec_;
    int dataShards_, parityShards_, shardSize_;
    uint32_t paws_, next_ = 0;
    size_t headerOffset_, payloadOffset_;
    int shardCount_ = 0;
    size_t maxSize_ = 0;
    std::vector<std::vector<uint8_t>> cache_;  // dataShards + parityShards packets
    std::vector<std::span<uint8_t>> spans_;
};

// Reorders received FEC packets by sequence number and rebuilds lost data packets of a group.
class FecDecoder {
  public:
    static std::unique_ptr<FecDecoder> New(int dataShards, int parityShards);
    ~FecDecoder();
    // pkt starts at the FEC header. Each rebuilt data shard (its 2-byte size first, then the KCP
    // packet, zero padded) goes to recovered, valid during the call.
    void Decode(std::span<const uint8_t> pkt, uint32_t nowMs,
                const std::function<void(std::span<const uint8_t>)>& recovered);
    size_t Held() const { return rx_.size(); }

  private:
    FecDecoder(int dataShards, int parityShards);
    struct Element {
        pool::Bytes pkt;
        uint32_t ts;
        uint32_t seqid() const;
        uint16_t flag() const;
    };
    void FreeRange(size_t first, size_t n);
    std::unique_ptr<ReedSolomon> codec_;
    int dataShards_, parityShards_, shardSize_;
    size_t rxlimit_;
    std::vector<Element> rx_;  // ordered by sequence number, bounded by rxlimit_
    std::vector<std::vector<uint8_t>> scratch_;
};

}  // namespace core::kcp
