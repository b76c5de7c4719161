// Recorded demonstration streams: demo records that a device delivers instead
// of framed text reports. The readers are members of TQZ_ReportDevice; this
// header holds the record layout and the texts the readers log.
#pragma once

#include <cstdint>
#include <string>

// A demo record: a 4-byte demo ID, the 16-bit report id (big-endian), a count
// n, then n doubles in the machine's byte order (value record) or n bytes
// (report record).
constexpr uint32_t kDemoValueId = 0xFBFBFBFB;
constexpr uint32_t kDemoReportId = 0xFBFBFBFC;
constexpr uint32_t kDemoHeaderSize = 7;
// How far a resynchronisation looks for the next demo ID.
constexpr uint32_t kDemoResyncPeek = 260;

// Texts of a whole value or report record for the log.
std::string DemoValuesToText(const std::string& Record);
std::string DemoReportToText(const std::string& Record);
