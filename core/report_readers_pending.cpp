// Readers and command handlers whose source kinds this build does not read
// yet. Each gives a clear error result instead of a report; a reader that is
// built moves out of this file into its own unit.
#include "logger.h"
#include "report_device.h"

namespace {

std::string NotBuiltText(const TQZ_ReportDevice& rd, const char* name) {
  return rd.FName + "." + name + ": reader not available in this build";
}

QZ_Result NotBuilt(TQZ_ReportDevice& rd, const char* name, std::string& report) {
  report = NotBuiltText(rd, name);
  LogError(rd.LogId, report);
  return QZ_DLL_internalError;
}

QZ_Result NotBuilt(TQZ_ReportDevice& rd, const char* name, TQZ_ReportStruct& rec) {
  const std::string text = NotBuiltText(rd, name);
  LogError(rd.LogId, text);
  rec.SetError(QZ_DLL_internalError, text);
  return QZ_DLL_internalError;
}

}  // namespace

#define QZ_PENDING_READER(Name, Arg)         \
  QZ_Result TQZ_ReportDevice::Name(Arg& a) { \
    return NotBuilt(*this, #Name, a);        \
  }

QZ_PENDING_READER(SerialGetReport, std::string)
QZ_PENDING_READER(FileGetBinReport, std::string)
QZ_PENDING_READER(FileGetTextReport, std::string)
QZ_PENDING_READER(TCPGetReport, std::string)
QZ_PENDING_READER(TCPArchiveGetReport, std::string)
QZ_PENDING_READER(DemoGetReport, std::string)
QZ_PENDING_READER(ProcessCommandSerial, std::string)
QZ_PENDING_READER(FileProcessCommand, std::string)
QZ_PENDING_READER(DemoProcessCommand, std::string)
QZ_PENDING_READER(UnknownGetReportStruct, TQZ_ReportStruct)
QZ_PENDING_READER(DemoGetReportStruct, TQZ_ReportStruct)
QZ_PENDING_READER(PYRGetReportStruct, TQZ_ReportStruct)
QZ_PENDING_READER(FileProcessCommandStruct, TQZ_ReportStruct)
QZ_PENDING_READER(DemoProcessCommandStruct, TQZ_ReportStruct)
