/*
 * Assembles one block from successive packets: the constructor parses the header and sizes the
 * buffer, Append adds packets while more are needed, and Payload cuts out the data.
 */
#include "cdc_block_read.h"

#include <algorithm>

TCDCBlockAssembly::TCDCBlockAssembly(const std::string& First, uint32_t MaxSize) {
  header_bytes_ = First.substr(0, kCDCHeaderSize);
  if (First.size() < static_cast<size_t>(kCDCHeaderSize)) {
    state_ = cbShort;
    return;
  }
  if (ParseCDCHeader(header_bytes_, header_, MaxSize) != 0) {
    state_ = cbMalformed;
    return;
  }
  capacity_ = static_cast<size_t>(header_.Size) + kPacketSize;
  block_.reserve(capacity_);
  block_.append(First, kCDCHeaderSize, std::string::npos);
  // The whole packet's length counts, header included, or a full first packet would pass for a
  // short one.
  UpdateState(First.size());
}

void TCDCBlockAssembly::Append(const std::string& Packet) {
  if (capacity_ == 0) return;  // no block behind a short or malformed header
  const size_t room = capacity_ - block_.size();
  block_.append(Packet, 0, std::min(room, Packet.size()));
  UpdateState(Packet.size());
}

void TCDCBlockAssembly::UpdateState(size_t PacketSize) {
  // Tested first, so a short last packet can complete the block: with Size 100, packets of 64, 64
  // and 4 give 32, 96, then 100 bytes.
  if (block_.size() >= header_.Size) {
    state_ = cbComplete;
  } else {
    state_ = PacketSize < kPacketSize ? cbCut : cbNeedMore;
  }
}

std::string TCDCBlockAssembly::Payload() const {
  if (state_ != cbComplete) return {};
  const size_t at = header_.GetOffset();
  if (at >= block_.size()) return {};
  // A ByteCount reaching past the bytes read yields a shorter payload.
  return block_.substr(at, std::min<size_t>(header_.ByteCount, block_.size() - at));
}
