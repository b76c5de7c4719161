// The answers in a device's tools buffer, each with the NVS item it names.
// An ESP device's NVS answer carries the item it answers (its key letter
// and index); a tools string or a table carries none. A reader of one item
// takes the answer that names it, and the answers in front of it (late or
// repeated answers to earlier requests) are dropped, so no answer is ever
// taken for another item. Data that names no item (older firmware answers
// with tools strings) is taken in its order, as it came.
//
// Guarded by the tools buffer's own (recursive) lock. Bytes that a reader
// took straight from the buffer are found missing at its front, bytes that
// were written straight into it are counted as unnamed data in front.
// A reader of unnamed data drops every named answer first: it is no answer
// to that reader's request, whatever its place.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "circular_buffer.h"

class TToolsAnswers {
 public:
  static constexpr uint32_t kNoItem = 0xFFFFFFFF;
  // An NVS item's name: the key letter ('i', 's') and the index, as the
  // answer's word and the request's last two bytes carry them.
  static uint32_t Item(uint8_t Key, uint8_t Index) {
    return static_cast<uint32_t>(Key) << 8 | Index;
  }

  explicit TToolsAnswers(TCircularBuffer& Buffer) : B(Buffer) {}
  TToolsAnswers(const TToolsAnswers&) = delete;
  TToolsAnswers& operator=(const TToolsAnswers&) = delete;

  // Appends Data, named Item (kNoItem: none). False when the buffer has no
  // room for it; nothing of it is kept then.
  bool Deliver(const std::string& Data, uint32_t Item);
  // The answer of Item, whole, with the answers in front of it dropped
  // (their byte count in Dropped). When none names Item: at most Max bytes
  // of the unnamed data at the front, unless NamedOnly (a device whose
  // answers all name their item: unnamed data answers nothing). False when
  // nothing was taken.
  bool Take(uint32_t Item, uint32_t Max, bool NamedOnly, std::string& Answer, uint32_t& Dropped);
  // The read of data that names no item (tools strings, FPGA codes and
  // status answers, flash blocks): every named answer is dropped first, as it
  // answers the read of its own item only (its byte count in Dropped); then N
  // bytes are read, all or nothing, as the buffer's own read does.
  void ReadData(std::string& Data, uint32_t N, uint32_t& Dropped);
  // The bytes of data that names no item.
  uint32_t DataCount();
  // Empties the buffer and takes back its cleared flag; the bytes dropped.
  uint32_t Clear();

 private:
  struct TPiece {
    uint32_t Item;
    uint32_t Size;
  };
  class Guard;
  // Matches the pieces to what the buffer holds (lock held).
  void Reconcile();
  // Drops N bytes from the front of the buffer and of the pieces.
  void DropFront(uint32_t N);
  // Takes N bytes off the front pieces (their bytes already read).
  void Forget(uint32_t N);
  // Takes every named answer out of the buffer; the bytes dropped.
  uint32_t DropNamed();

  TCircularBuffer& B;
  std::deque<TPiece> Pieces;  // the buffer's bytes in order
};
