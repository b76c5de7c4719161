// The message kinds that travel with every message of the engine.
#pragma once

#include <cstdint>

enum TUp_MessageKind : uint8_t {
  mk_Info = 0,
  mk_Hint = 1,
  mk_Courier = 2,
  mk_Error = 3,
  mk_Warning = 4,
  mk_ErrorLog = 5,
  mk_Note = 6,
  mk_UsbStatus = 7,
  mk_LanStatus = 8,
  mk_Fpga = 9,
};
