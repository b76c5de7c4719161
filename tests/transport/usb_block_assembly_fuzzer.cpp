// Any bytes as the packets of a Coldfire CDC block and as the reports of a
// HID payload block: the assembly never reads or keeps more than it may, and
// what it hands on holds only bytes that arrived.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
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
