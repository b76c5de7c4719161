#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "log_capture.h"
#include "pyr_library.h"
#include "pyr_stand_in.h"
#include "report_device.h"

namespace {

std::string Raw(const void* p, size_t n) {
  return std::string(static_cast<const char*>(p), n);
}

template <class T, size_t N>
std::string Raw(const std::array<T, N>& values) {
  // Gives the bytes as they lie in memory, so comparisons are bit for bit: two phases of 16 bytes
  // make 32.
  return Raw(values.data(), sizeof(T) * N);
}

struct Fixture {
  explicit Fixture(int log_id = -1) : device(7, log_id, 0x0123, 2), rd(&device) {}
  TQZ_ReportStruct Read() {
    TQZ_ReportStruct rec;
    rd.FGetReportStruct(rec);
    return rec;
  }
  // Declared first so that the entry points are bound before the device is built and stay bound
  // until it is gone.
  TPYRStandIn lib;
  TTestPYRDevice device;
  TQZ_ReportDevice rd;
};

TEST(PYRLibrary, ErrorCodeNamesAndResults) {
  // Codes 0 to 13 have names. Code 20 has none but still maps to its own result, while other
  // unnamed codes such as 14 and 255 fall back to QZ_PYR_Error.
  struct Case {
    uint8_t code;
    const char* name;
    QZ_Result result;
  };
  const Case cases[] = {
      {0, "EcNoError", QZ_No_Err},
      {1, "EcBufferTooSmall", QZ_PYR_BufferToSmall},
      {2, "EcBadFormat", QZ_Err_BadFormat},
      {3, "EcLibIdNotFound", QZ_PYR_LibIdNotFound},
      {4, "EcLastError", QZ_PYR_LastError},
      {5, "EcSystemError", QZ_System_Err},
      {6, "EcAlreadyConnected", QZ_PYR_Error},
      {7, "EcNotPYRDevice", QZ_PYR_Error},
      {8, "EcNotConnected", QZ_PYR_Error},
      {9, "EcError", QZ_PYR_Error},
      {10, "EcTimedOut", QZ_Err_RequestTimeout},
      {11, "EcConnectionRefused", QZ_Err_ConnectFailed},
      {12, "EcClosed", QZ_Err_Disconnected},
      {13, "EcDataLoss", QZ_Err_DataTransferInterrupted},
      {14, "", QZ_PYR_Error},
      {20, "", QZ_CmdIgnored},
      {255, "", QZ_PYR_Error},
  };
  // The int casts make a failure print the code as a number; a uint8_t would be streamed as a
  // character.
  for (const Case& c : cases) {
    EXPECT_EQ(PYRErrorToStr(c.code), c.name) << int(c.code);
    EXPECT_EQ(PYRErrorToResult(c.code), c.result) << int(c.code);
  }
}

TEST(PYRLibrary, DataTextShowsHeaderAndEachItem) {
  TPYRData d = TPYRStandIn::Record(1234, 2, 2, "\x01\xAB\xFF\x00");
  d.Value2 = 99;
  EXPECT_EQ(PYRDataToText(d), "1234, 99, 2, 2 (1): 01AB (2): FF00");
  // A record claiming more than it holds shows only what lies within it.
  d.ItemCount = 1000;
  d.ItemSize = 32;
  // The 64 item bytes hold two items of 32, whatever the count claims. Each adds 6 characters for
  // " (1): " and 64 hex digits. With a negative size only the header is left.
  EXPECT_EQ(PYRDataToText(d).size(), std::string("1234, 99, 1000, 32").size() + 2 * (6 + 64));
  d.ItemSize = -4;
  EXPECT_EQ(PYRDataToText(d), "1234, 99, 1000, -4");
}

TEST(PYRLibrary, DataRecordHasTheLibrarysByteLayout) {
  // 88 little-endian bytes as the library writes them: device time at 0, the
  // second value at 8, item count at 16, item size at 20, items from 24.
  std::string raw(88, '\0');
  // Writes the n low bytes of v, lowest first, whatever the byte order of the host: put(16, 3, 4)
  // stores 03 00 00 00.
  auto put = [&raw](size_t at, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) raw[at + i] = static_cast<char>(v >> (8 * i));
  };
  put(0, 0x0102030405060708ull, 8);
  put(8, 0x1112131415161718ull, 8);
  put(16, 3, 4);
  put(20, 0xFFFFFFF0u, 4);
  for (size_t i = 0; i < 64; ++i) raw[24 + i] = static_cast<char>(0xA0 + i);
  TPYRData d;
  // Has to hold before the memcpy, which would otherwise write past d or leave part of it unset.
  // The 88 bytes are 24 of header and 64 of items.
  ASSERT_EQ(sizeof d, raw.size());
  std::memcpy(&d, raw.data(), raw.size());
  EXPECT_EQ(d.DeviceMs, 0x0102030405060708ull);
  EXPECT_EQ(d.Value2, 0x1112131415161718ull);
  EXPECT_EQ(d.ItemCount, 3);
  EXPECT_EQ(d.ItemSize, -16);
  EXPECT_EQ(d.Items[0], 0xA0);
  EXPECT_EQ(d.Items[63], 0xDF);
}

TEST(PYRLibrary, DataFitsOnlyWithinItsItemBytes) {
  struct Case {
    int32_t count, size;
    bool fits;
  };
  // The limit is 64 bytes: 4 x 16 just fits, 9 x 8 = 72 does not. A count of 0 fits with any size
  // here, even -5, but a size of 0 with items is refused. 0x40000000 x 4 is 2^32, which would wrap
  // to 0 in 32 bits and seem to fit.
  const Case cases[] = {{0, 0, true},   {0, -5, true}, {4, 16, true},         {5, 16, false},
                        {8, 8, true},   {9, 8, false}, {-1, 8, false},        {3, 0, false},
                        {2, -8, false}, {64, 1, true}, {0x40000000, 4, false}};
  for (const Case& c : cases) {
    TPYRData d;
    d.ItemCount = c.count;
    d.ItemSize = c.size;
    EXPECT_EQ(PYRDataFits(d), c.fits) << c.count << " x " << c.size;
  }
}

TEST(PYRLibrary, EmptySlotsRaiseInsteadOfCallingNull) {
  // Slots are process-wide, so they are emptied here instead of relying on what ran before.
  UnloadPYRLibrary();
  TPYRLib lib(3, -1);
  std::string text;
  TPYRData d;
  EXPECT_THROW(lib.GetErrorText(text), EPYRLibrary);
  EXPECT_THROW(lib.GetLastError(), EPYRLibrary);
  EXPECT_THROW(lib.GetSystemError(), EPYRLibrary);
  EXPECT_THROW(lib.GetData(d), EPYRLibrary);
  EXPECT_THROW(SetPYREntryPoint(21, nullptr), EPYRLibrary);
  EXPECT_THROW(GetPYREntryPoint(-1), EPYRLibrary);
}

TEST(PYRLibrary, AnUnboundDataEntryGivesAnExceptionRecord) {
  TLogCapture log;
  TTestPYRDevice device(7, log.Id(), 0x0123);
  TQZ_ReportDevice rd(&device);
  TPYRData d;
  EXPECT_EQ(device.GetData(d), QZ_Err_Exception);
  TQZ_ReportStruct rec;
  rd.FGetReportStruct(rec);
  EXPECT_EQ(rec.Kind, rdError);
  EXPECT_EQ(rec.ErrorCode, QZ_Err_Exception);
  EXPECT_NE(rec.GetErrorText().find("entry point 20 (GetData) is not bound"), std::string::npos);
  EXPECT_NE(log.Text().find("EXCEP: EPYRLibrary"), std::string::npos);
}

TEST(PYRLibrary, UnloadEmptiesEverySlotAndForgetsTheModule) {
  {
    TPYRStandIn lib;
    EXPECT_NE(GetPYREntryPoint(kPYRSlotGetData), nullptr);
    // Any non-null address will do: the slot is only checked for being emptied and is never
    // called.
    SetPYREntryPoint(0, reinterpret_cast<TPYRProc>(&UnloadPYRLibrary));
    // The program's own module stands in for a loaded library.
    SetPYRLibraryHandle(dlopen(nullptr, RTLD_NOW));
    ASSERT_NE(GetPYRLibraryHandle(), nullptr);
    UnloadPYRLibrary();
    for (int slot = 0; slot < kPYRSlotCount; ++slot) EXPECT_EQ(GetPYREntryPoint(slot), nullptr);
    EXPECT_EQ(GetPYRLibraryHandle(), nullptr);
  }
  UnloadPYRLibrary();  // a second unload finds nothing to do
}

TEST(PYRLibrary, ErrorTextWithoutZeroByteFillsTheWholeBuffer) {
  TPYRStandIn stand_in;
  TPYRLib lib(9, -1);
  std::string text;
  // 2000 characters with no zero byte: the text must end at the 1024 bytes of the buffer, not run
  // on in search of a terminator.
  stand_in.SetErrorText(std::string(2000, 'x'), 0);
  EXPECT_EQ(lib.GetErrorText(text), 0);
  EXPECT_EQ(text, std::string(1024, 'x'));
  EXPECT_EQ(stand_in.LastLibId(), 9u);
  stand_in.SetErrorText("short", 1);
  EXPECT_EQ(lib.GetErrorText(text), 1);
  EXPECT_EQ(text, "short");
}

TEST(PYRLibrary, GetDataCopiesOnlyOnSuccessAndLogs) {
  TLogCapture log;
  TPYRStandIn stand_in;
  {
    TPYRLib lib(4, log.Id());
    TPYRData d = TPYRStandIn::Record(5, 1, 1, "\x7F");
    // The failing answer carries a record too. Its time of 77 must not reach d, which keeps 5
    // until the next answer comes with code 0.
    stand_in.PushData(10, TPYRStandIn::Record(77, 1, 8, std::string(8, '\x01')));
    EXPECT_EQ(lib.GetData(d), 10);
    EXPECT_EQ(d.DeviceMs, 5u);
    stand_in.PushData(0, TPYRStandIn::Record(77, 1, 1, "\x02"));
    EXPECT_EQ(lib.GetData(d), 0);
    EXPECT_EQ(d.DeviceMs, 77u);
  }
  // Read after the inner block, because the Destroy line is logged when lib goes out of scope.
  const std::string text = log.Text();
  EXPECT_NE(text.find("TPYRLib.GetData=error 10 EcTimedOut"), std::string::npos);
  EXPECT_NE(text.find("TPYRLib.GetData=77, 0, 1, 1 (1): 02"), std::string::npos);
  EXPECT_NE(text.find("TPYRLib.Destroy lib_id=4"), std::string::npos);
}

TEST(PYRDevice, SetErrorTakesTheLibrarysTextAndValues) {
  TLogCapture log;
  TPYRStandIn stand_in;
  TTestPYRDevice device(7, log.Id(), 1);
  stand_in.SetErrorText("link down", 0);
  // Of this value only 0x71 arrives in SystemLastError; the upper half is dropped. The last error
  // below is wider than 32 bits and must arrive whole in LibLastError.
  stand_in.SetSystemError(0x1234567800000071ull);
  stand_in.SetLastError(0xDEADBEEFCAFEull);

  device.SetError(5);
  EXPECT_EQ(device.FResult.LastResult, QZ_System_Err);
  EXPECT_EQ(device.FResult.ErrorText.Get(), "link down");
  EXPECT_EQ(device.FResult.SystemLastError, 0x71);

  device.SetError(4);
  EXPECT_EQ(device.FResult.LastResult, QZ_PYR_LastError);
  EXPECT_EQ(device.LibLastError, 0xDEADBEEFCAFEull);

  // Here fetching the text itself reports code 3. That is logged, but the text is still used and
  // the result still comes from code 12.
  stand_in.SetErrorText("partial", 3);
  device.SetError(12);
  EXPECT_EQ(device.FResult.LastResult, QZ_Err_Disconnected);
  EXPECT_EQ(device.FResult.ErrorText.Get(), "partial");

  // Code 0 also clears the text and system error left by the calls before.
  device.SetError(0);
  EXPECT_EQ(device.FResult.LastResult, QZ_No_Err);
  EXPECT_EQ(device.FResult.ErrorText.Get(), "");
  EXPECT_EQ(device.FResult.SystemLastError, 0);

  const std::string text = log.Text();
  EXPECT_NE(text.find("PYRDevice[0].SetError(EcSystemError) Text=link down"), std::string::npos);
  EXPECT_NE(text.find("ERROR: PYRDevice[0].SetError: GetErrorText failed EcLibIdNotFound"),
            std::string::npos);
}

TEST(PYRDevice, CommandIgnoredNeedsNoLibraryText) {
  TPYRStandIn stand_in;
  TTestPYRDevice device(7, -1, 1);
  device.SetError(20);
  EXPECT_EQ(device.FResult.LastResult, QZ_CmdIgnored);
  EXPECT_EQ(device.FResult.ErrorText.Get(), "Command ignored");
  // The text for code 20 is fixed, so the library is not asked for one.
  EXPECT_EQ(stand_in.GetErrorTextCalls(), 0);
}

TEST(PYRReader, PhaseAndDoubleRecords) {
  TLogCapture log;
  Fixture f(log.Id());
  const std::array<TQZ_Phase, 2> phases{TQZ_Phase{5, 0.25}, TQZ_Phase{-3, 0.5}};
  const std::array<double, 3> values{1.5, -2.0, 3e10};
  // The item size picks the record kind: 16 bytes give phases, 8 bytes give doubles.
  f.lib.PushData(0, TPYRStandIn::Record(12345678, 2, 16, Raw(phases)));
  f.lib.PushData(0, TPYRStandIn::Record(12345900, 3, 8, Raw(values)));

  TQZ_ReportStruct rec = f.Read();
  ASSERT_EQ(rec.Kind, rdPhase);
  EXPECT_EQ(rec.ReportId, 0x0123);
  ASSERT_EQ(rec.GetValueCount(), 2);
  EXPECT_EQ(Raw(rec.Data.data(), 32), Raw(phases));
  EXPECT_EQ(f.rd.FDeviceMs, 12345678);
  EXPECT_EQ(f.device.LastCount, 2);

  rec = f.Read();
  ASSERT_EQ(rec.Kind, rdDouble);
  ASSERT_EQ(rec.GetValueCount(), 3);
  EXPECT_EQ(Raw(rec.Data.data(), 24), Raw(values));
  EXPECT_EQ(f.rd.FDeviceMs, 12345900);

  const std::string text = log.Text();
  // Only the first device time is logged, with dots between groups of three digits; the second
  // record must add no such line.
  EXPECT_NE(text.find("TQZ_ReportDevice[2].PYRGetReportStruct set first FDeviceMs=12.345.678"),
            std::string::npos);
  EXPECT_EQ(text.find("set first FDeviceMs=12.345.900"), std::string::npos);
}

TEST(PYRReader, NoItemsGiveAnEmptyRecord) {
  Fixture f;
  f.lib.PushData(0, TPYRStandIn::Record(500, 0, 8, ""));
  EXPECT_EQ(f.Read().Kind, rdNone);
  // Without items even the time of 500 in the record is ignored.
  EXPECT_EQ(f.rd.FDeviceMs, -1);
}

TEST(PYRReader, LibraryErrorsBecomeErrorRecords) {
  struct Case {
    uint8_t code;
    QZ_Result result;
  };
  // Code 1 differs from the plain mapping: PYRErrorToResult gives QZ_PYR_BufferToSmall, while the
  // reader reports a receive buffer overflow.
  const Case cases[] = {{1, QZ_Err_ReceiveBufferOverflow},
                        {10, QZ_Err_RequestTimeout},
                        {13, QZ_Err_DataTransferInterrupted},
                        {8, QZ_PYR_Error}};
  for (const Case& c : cases) {
    Fixture f;
    f.lib.SetErrorText("library says " + std::to_string(c.code));
    f.lib.PushData(c.code);
    const TQZ_ReportStruct rec = f.Read();
    EXPECT_EQ(rec.Kind, rdError) << int(c.code);
    EXPECT_EQ(rec.ErrorCode, c.result) << int(c.code);
    EXPECT_EQ(rec.GetErrorText(), "library says " + std::to_string(c.code));
    // The device's error was taken over.
    EXPECT_EQ(f.device.FResult.LastResult, QZ_No_Err);
  }
}

TEST(PYRReader, ItemsBeyondTheRecordAreAFormatError) {
  for (auto [count, size] :
       {std::pair{9, 8}, std::pair{5, 16}, std::pair{-1, 8}, std::pair{2, 0}}) {
    Fixture f;
    f.lib.PushData(0, TPYRStandIn::Record(1, count, size, std::string(64, '\x11')));
    const TQZ_ReportStruct rec = f.Read();
    EXPECT_EQ(rec.Kind, rdError) << count << " x " << size;
    EXPECT_EQ(rec.ErrorCode, QZ_Err_BadFormat);
    EXPECT_NE(rec.GetErrorText().find("exceeds its 64 item bytes"), std::string::npos);
    // The record's time of 1 is not taken over when its items are refused.
    EXPECT_EQ(f.rd.FDeviceMs, -1);
  }
}

TEST(PYRReader, SavedReportsComeFirstAndCommandsTakeTurns) {
  Fixture f;
  // With direct writing off, the command waits in FCmdList until the reader gives it a turn.
  f.device.FSession.DirectCmdWrite = false;
  TQZ_ReportStruct saved;
  saved.SetMessage(0x7001, 3, "abc");
  f.rd.PushSavedReport(saved);
  f.lib.PushData(0, TPYRStandIn::Record(9, 1, 8, std::string(8, '\0')));
  // The escape ends before Q, which is no hex digit, so the command is the two bytes 85 51.
  std::string cmd = "\x85Q";
  f.rd.SendCommand(cmd);

  TQZ_ReportStruct rec = f.Read();
  EXPECT_EQ(rec.Kind, rdMessage);
  EXPECT_EQ(f.lib.GetDataCalls(), 0);
  EXPECT_TRUE(f.rd.FCmdDone);  // a saved report does not hand the turn over

  rec = f.Read();
  EXPECT_EQ(rec.Kind, rdDouble);
  // Reading from the library passes the turn to the command handler. The third call then takes the
  // command off the list without another GetData, so the count stays at 1.
  EXPECT_FALSE(f.rd.FCmdDone);

  rec = f.Read();  // the command handler's turn
  EXPECT_EQ(rec.Kind, rdNone);
  EXPECT_TRUE(f.rd.FCmdDone);
  EXPECT_TRUE(f.rd.FCmdList.empty());
  EXPECT_EQ(f.lib.GetDataCalls(), 1);
}

}  // namespace
