// The window's busy state, last-run mark and the end of an operation by the
// progress timer's ticks, without a window.
#include "activity_state.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Action = TActivityState::TTickAction;

// One tick: the devices' connections, whether workers still run, and what
// the tick is to do.
struct TStep {
  bool usb, lan, workers;
  Action action;
  int news = 0;
  bool ended = false;
};

struct TRun {
  const char* name;
  uint8_t busy;  // bsIdle: a device read followed, no operation
  std::vector<TStep> steps;
  TReadAgain read_again;
};

class ActivityRuns : public testing::TestWithParam<TRun> {};

TEST_P(ActivityRuns, TicksEndTheRun) {
  const TRun& run = GetParam();
  TActivityState a;
  if (run.busy == bsIdle) {
    a.BeginRead(bsReadDevice);
    a.Follow();
    a.EndFollow();
    a.BecomeIdle();
  } else {
    a.BeginOperation(run.busy);
    a.Follow();
  }
  int asked = 0;
  for (size_t i = 0; i < run.steps.size(); ++i) {
    const TStep& s = run.steps[i];
    SCOPED_TRACE(i);
    const bool last_run_before = a.LastRun();
    const TActivityState::TTick t = a.Tick(s.usb, s.lan, [&] {
      ++asked;
      return s.workers;
    });
    EXPECT_EQ(t.Action, s.action);
    EXPECT_EQ(t.StillConnectedNews, s.news);
    EXPECT_EQ(t.Ended, s.ended);
    if (t.Ended) {
      EXPECT_EQ(t.ReadAgain, run.read_again);
      // Busy until the reads after the operation have ended, the moments
      // between two reads included.
      EXPECT_TRUE(a.ReadingAgain());
      EXPECT_FALSE(a.Idle());
      for (uint8_t read : {bsReadDevice, bsReadVersion}) {
        a.BeginRead(read);
        EXPECT_TRUE(a.Reading());
        a.BecomeIdle();
        EXPECT_FALSE(a.Reading());
        EXPECT_FALSE(a.Idle());
        EXPECT_EQ(a.Busy(), bsReadDevice);
      }
      a.EndReadAgain();
      EXPECT_TRUE(a.Idle());
      EXPECT_EQ(a.Busy(), bsIdle);
    }
    // The workers are asked only during an operation before its last run.
    if (last_run_before || !IsOperationState(run.busy)) {
      EXPECT_EQ(asked, 0);
    }
    asked = 0;
  }
  EXPECT_EQ(a.LastReadAgain(), run.busy == bsIdle ? ra_None : run.read_again);
  EXPECT_TRUE(a.Idle());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ActivityRuns,
    testing::Values(
        // Two ticks after the workers' end: the last run, then the stop.
        TRun{"firmware",
             bsFirmware,
             {{true, false, true, Action::Follow},
              {false, false, false, Action::LastRun},
              {false, false, false, Action::Stop, 0, true}},
             ra_Versions},
        TRun{"factory",
             bsFactory,
             {{false, false, false, Action::LastRun}, {false, false, false, Action::Stop, 0, true}},
             ra_Versions},
        TRun{"fpga",
             bsFpga,
             {{false, false, false, Action::LastRun}, {false, false, false, Action::Stop, 0, true}},
             ra_Devices},
        // A device still open holds the stop; each device is named once.
        TRun{"config_waits_for_its_devices",
             bsConfig,
             {{false, true, false, Action::LastRun},
              {false, true, false, Action::StillConnected, 2},
              {false, true, false, Action::StillConnected, 0},
              {true, false, false, Action::StillConnected, 1},
              {true, true, false, Action::StillConnected, 0},
              {false, false, false, Action::Stop, 0, true}},
             ra_NewConfig},
        // A read's follow ends at its first tick with the devices closed,
        // and reads nothing again.
        TRun{"device_read",
             bsIdle,
             {{true, false, false, Action::StillConnected, 1},
              {false, false, false, Action::Stop, 0, false}},
             ra_None}),
    [](const testing::TestParamInfo<TRun>& info) { return std::string(info.param.name); });

TEST(ActivityState, ReadsAndStarts) {
  TActivityState a;
  EXPECT_TRUE(a.Idle());
  EXPECT_FALSE(a.Reading());
  EXPECT_EQ(a.LastReadAgain(), ra_None);
  for (uint8_t read : {bsReadDevice, bsReadVersion}) {
    a.BeginRead(read);
    EXPECT_TRUE(a.Reading());
    EXPECT_FALSE(a.Idle());
    // A read's ticks never ask for workers nor end an operation.
    EXPECT_EQ(a.Tick(false, false, [] { return true; }).Action, Action::Follow);
    a.BecomeIdle();
    EXPECT_TRUE(a.Idle());
  }
  // A start that ran nothing goes back to idle without a tick, and its
  // follow ends once the devices are closed, whether a read's last run was
  // still on or not.
  for (const bool read_before : {false, true}) {
    SCOPED_TRACE(read_before);
    if (read_before) a.EndFollow();
    a.BeginOperation(bsConfig);
    EXPECT_EQ(a.Busy(), bsConfig);
    EXPECT_FALSE(a.Reading());
    a.Follow();
    a.BecomeIdle();
    const auto asked = [] {
      ADD_FAILURE() << "an idle window has no workers to ask for";
      return true;
    };
    const TActivityState::TTick held = a.Tick(false, true, asked);
    EXPECT_EQ(held.Action, Action::StillConnected);
    EXPECT_EQ(held.StillConnectedNews, 2);
    const TActivityState::TTick stop = a.Tick(false, false, asked);
    EXPECT_EQ(stop.Action, Action::Stop);
    EXPECT_FALSE(stop.Ended);
    EXPECT_EQ(a.LastReadAgain(), ra_None);
  }
}

}  // namespace
