// Loggers named by integer log ids. Every routine does nothing (and returns
// an empty or false result) for an id that names no logger.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "helpers.h"

// "none": an object that has no logger yet logs through this id.
constexpr int kLogIdNone = -1;

enum TLogMode : uint8_t { logUnlimited = 0, logOverwrite = 1, logCreateNew = 2 };

constexpr uint32_t kDefaultLogSizeLimit = 20971520;

std::string LogModeToStr(TLogMode mode);

class TLogger;

int CreateLogger();
TLogger* GetLogger(int id);

void Log(int id, const std::string& text);
void LogWarning(int id, const std::string& text);
void LogError(int id, const std::string& text);
void LogException(int id, const std::string& text, const std::exception& e);
void LogWrite(int id, const std::string& text);
void LogEndLine(int id);
bool LogIsOpen(int id);
void LogOpen(int id, const std::string& file_name, bool error_only);
std::string LogLastError(int id);
// A copy of the extra header lines (empty when there are none).
TStringList LogGetHeader(int id);
void LogSetHeader(int id, TStringList header);
void LogSetLimits(int id, TLogMode mode, uint32_t size_limit);
void LogEnableMemory(int id, bool enabled);
void LogSetDirectory(int id, const std::string& directory);

struct TDiskSpace {
  int64_t Size = 0;
  int64_t Free = 0;
  std::string ErrorText;
};

void GetDiskSpace(TDiskSpace& space, const std::string& path);
double GetFreeDiskPercent(const std::string& path);

// Tests replace the file-system query behind GetDiskSpace; an empty function
// restores the real one.
using DiskSpaceQuery = std::function<void(TDiskSpace& space, const std::string& path)>;
void SetDiskSpaceQuery(DiskSpaceQuery query);

// Explicit start and end of the logging unit (called by the program's start
// and end, not by static initialisers). Finalisation logs
// "LogUnit.finalization" through id 0 and frees every logger.
void LogInitialize();
void LogFinalize();
