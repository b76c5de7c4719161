// Any bytes as the packets of a Coldfire CDC block and as the reports of a
// HID payload block: the assembly never reads or keeps more than it may, and
// what it hands on holds only bytes that arrived. And a stream of good
// blocks, each sent whole or cut wherever the input says: every whole block
// is delivered, a cut one costs only itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cdc_block_builder.h"
#include "cdc_block_read.h"
#include "hid_report.h"

namespace {

// Cuts the input into pieces whose sizes the input chooses (a length byte in
// front of each piece).
struct Pieces {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool Next(std::string& piece, size_t limit) {
    if (at >= size) return false;
    const size_t n = std::min<size_t>(data[at++] % (limit + 1), size - at);
    piece.assign(reinterpret_cast<const char*>(data + at), n);
    at += n;
    return true;
  }
};

void Check(bool ok) {
  if (!ok) abort();
}

// Blocks of Size 32 to 1024, each whole or cut after a number of bytes the
// input chooses, in the packets a device sends: 64 bytes each, a transfer
// ending with a short packet or, when it fills whole packets, a zero-length
// one. Read back as the reader does: a packet begins a block, further
// packets follow until the block is complete or a short or zero-length
// packet ends it; a zero-length packet where a block would begin ends the
// transfer before it.
void CheckCutsCostOnlyThemselves(const uint8_t* data, size_t size) {
  constexpr size_t kPacket = TCDCBlockAssembly::kPacketSize;
  std::vector<std::string> packets;
  std::vector<std::string> expected;
  for (size_t at = 0, n = 0; at + 1 < size && n < 64; at += 2, ++n) {
    qz_test::CdcBlockFields f;
    f.size = 32u << (data[at] % 6);
    f.offset = data[at] & 0x80 ? f.size / 4 : 0;
    const std::string payload(f.size / 2, static_cast<char>('A' + n % 26));
    const std::string whole = qz_test::CdcBlock(payload, f);
    const uint8_t c = data[at + 1];
    size_t sent = whole.size();
    if (c & 1) {
      // A cut: at a packet boundary or inside a packet.
      sent = c & 2 ? (c >> 2) % (whole.size() / kPacket + 1) * kPacket
                   : (static_cast<size_t>(c) * 7) % whole.size();
      if (sent == 0 || sent >= whole.size()) sent = whole.size() > kPacket ? kPacket : 1;
    }
    if (sent == whole.size()) expected.push_back(payload);
    for (size_t p = 0; p < sent; p += kPacket) {
      packets.push_back(whole.substr(p, std::min(kPacket, sent - p)));
    }
    if (sent % kPacket == 0) packets.emplace_back();
  }
  std::vector<std::string> delivered;
  size_t next = 0;
  while (next < packets.size()) {
    const std::string& first = packets[next++];
    if (first.empty()) continue;
    TCDCBlockAssembly block(first, kCDCMaxBlockSize);
    while (block.State() == TCDCBlockAssembly::cbNeedMore && next < packets.size()) {
      block.Append(packets[next++]);
    }
    if (block.State() == TCDCBlockAssembly::cbComplete && block.SizeMatches()) {
      delivered.push_back(block.Payload());
    }
  }
  Check(delivered == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  CheckCutsCostOnlyThemselves(data, size);
  const uint32_t bound = data[0] & 1 ? 256 : kCDCMaxBlockSize;
  {
    Pieces in{data + 1, size - 1};
    std::string packet;
    in.Next(packet, TCDCBlockAssembly::kPacketSize);
    TCDCBlockAssembly block(packet, bound);
    while (block.State() == TCDCBlockAssembly::cbNeedMore && in.Next(packet, 64)) {
      block.Append(packet);
    }
    const TCDCHeaderBlock& h = block.Header();
    if (block.State() == TCDCBlockAssembly::cbNeedMore ||
        block.State() == TCDCBlockAssembly::cbComplete ||
        block.State() == TCDCBlockAssembly::cbCut) {
      Check(h.Size <= bound);
      Check(block.Block().size() <= h.Size + TCDCBlockAssembly::kPacketSize);
      Check(block.Payload().size() <= h.ByteCount);
    } else {
      Check(block.Block().empty() && block.Payload().empty());
    }
  }
  {
    Pieces in{data + 1, size - 1};
    std::string report;
    in.Next(report, 129);
    THIDBlockAssembly hid(report);
    size_t total = report.size();
    // A message has at most 256 bytes; the reader stops at a missing report.
    while (!hid.Complete() && in.Next(report, 129) && !report.empty()) {
      hid.Append(report);
      total += report.size();
    }
    const std::string block = hid.Block();
    Check(!block.empty());
    const std::string payload = HIDBlockPayload(block);
    Check(payload.size() + 1 <= block.size());
    Check(payload.size() <= 247u);
    Check(block.size() <= std::max<size_t>(total, 1));
    uint32_t w = 0, r = 0;
    if (hid.Pointers(w, r)) Check(hid.LastReport().size() > 8);
    Check(HIDCommandFrame(payload, 128).size() % 128 == 0);
  }
  return 0;
}
