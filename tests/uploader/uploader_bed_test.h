// The fixture of the engine tests on real transports: an uploader on its
// test bed, its own log file among the uploader suites' logs, and a manual
// clock on request. The clock is declared first: the bed's threads read it
// until the bed is gone.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "manual_clock.h"
#include "uploader_test_bed.h"
#include "uploader_test_log.h"

class UploaderBedTest : public ::testing::Test {
 protected:
  // Long waits from here on run on a manual clock.
  void UseManualClock() { clock_ = qz_test::ManualClockFromNow(); }

  std::unique_ptr<ManualClock> clock_;
  TUploaderTestLog log_;
  qz_test::TUploaderTestBed bed_{log_.Id()};
  qz_test::TTestUploader& up_ = bed_.Up();
};
