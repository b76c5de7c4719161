// One CDC block of a Coldfire-based USB device as its read step assembles it
// from 64-byte bulk packets: the first packet brings the 32-byte header and
// the first bytes of the block, further packets the rest. Pure code over byte
// strings, so that it can be tested by tables and fuzzed.
//
// The block buffer holds the block its header announces plus one packet, so
// that no packet read can run past it; a header whose Size exceeds the bound
// is malformed, as is a first packet too short to hold a header. A packet
// shorter than 64 bytes ends the device's transfer and with it the block:
// what follows belongs to the next block, however few bytes this one has.
#pragma once

#include <cstdint>
#include <string>

#include "cdc_header_block.h"

class TCDCBlockAssembly {
 public:
  static constexpr uint32_t kPacketSize = 64;

  enum TState : uint8_t {
    cbShort,      // the first packet cannot hold a header
    cbMalformed,  // the header is invalid or beyond the bound
    cbNeedMore,   // fewer block bytes than Size so far
    cbComplete,   // at least Size block bytes
    cbCut,        // a short packet ended the block before Size bytes
  };

  explicit TCDCBlockAssembly(const std::string& First, uint32_t MaxSize = kCDCMaxBlockSize);

  TState State() const { return state_; }
  const TCDCHeaderBlock& Header() const { return header_; }
  // The 32 header bytes as read (fewer for a short packet).
  const std::string& HeaderBytes() const { return header_bytes_; }
  // A further packet while more is needed; bytes beyond the buffer's room
  // are dropped.
  void Append(const std::string& Packet);
  // The block bytes read so far (B).
  const std::string& Block() const { return block_; }
  // The block is exactly as long as its header announced.
  bool SizeMatches() const { return block_.size() == header_.Size; }
  // ByteCount bytes at Offset mod Size; empty unless the block is complete.
  std::string Payload() const;

 private:
  void UpdateState(size_t PacketSize);

  TCDCHeaderBlock header_;
  std::string header_bytes_;
  std::string block_;
  size_t capacity_ = 0;
  TState state_ = cbShort;
};
