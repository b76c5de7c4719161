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

using Step = TActivityState::TCloseStep;

// The two ticks that end an operation whose workers have ended, with the
// devices closed.
TActivityState::TTick EndOperation(TActivityState& a) {
  const auto workers = [] { return false; };
  EXPECT_EQ(a.Tick(false, false, workers).Action, Action::LastRun);
  const TActivityState::TTick t = a.Tick(false, false, workers);
  EXPECT_TRUE(t.Ended);
  return t;
}

// What a close does, by what runs when it is asked and when it is answered.
struct TCloseCase {
  const char* name;
  uint8_t busy;          // bsIdle, a read, or an operation the window started
  bool waiting, engine;  // a wait on the window's thread; the engine's workers
  Step asked;
  // Ask only: the answer, and whether the operation still runs at it.
  bool yes = false;
  bool runs_at_answer = true;
  Step answered = Step::Stay;
};

class CloseSteps : public testing::TestWithParam<TCloseCase> {};

TEST_P(CloseSteps, CloseIsTakenDeferredOrAsked) {
  const TCloseCase& c = GetParam();
  TActivityState a;
  if (IsOperationState(c.busy)) {
    a.BeginOperation(c.busy);
    a.Follow();
  } else if (c.busy != bsIdle) {
    a.BeginRead(c.busy);
  }
  EXPECT_EQ(a.CloseAsked(c.waiting, c.engine), c.asked);
  EXPECT_EQ(a.CloseDeferred(), c.asked == Step::Defer);
  if (c.asked != Step::Ask) return;
  // A second close while the question is up asks nothing.
  EXPECT_EQ(a.CloseAsked(c.waiting, c.engine), Step::Stay);
  bool engine = c.engine;
  if (!c.runs_at_answer) {
    engine = false;
    if (IsOperationState(c.busy)) {
      // Ended while the box was up: nothing is read again.
      EXPECT_EQ(EndOperation(a).ReadAgain, ra_None);
      EXPECT_TRUE(a.Idle());
    }
  }
  EXPECT_EQ(a.OperationRuns(engine), c.runs_at_answer);
  EXPECT_EQ(a.CloseAnswered(c.yes, false, engine), c.answered);
  EXPECT_EQ(a.CloseDeferred(), c.answered == Step::Cancel);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CloseSteps,
    testing::Values(TCloseCase{"idle", bsIdle, false, false, Step::Close},
                    TCloseCase{"in_a_wait", bsIdle, true, false, Step::Defer},
                    TCloseCase{"in_a_read", bsReadDevice, false, false, Step::Defer},
                    TCloseCase{"in_a_wait_of_an_operation", bsFirmware, true, true, Step::Defer},
                    TCloseCase{"operation_kept", bsFirmware, false, true, Step::Ask, false, true,
                               Step::Stay},
                    TCloseCase{"operation_cancelled", bsConfig, false, true, Step::Ask, true, true,
                               Step::Cancel},
                    // The window's operation runs until its tick has ended it, the
                    // workers' end alone does not end it.
                    TCloseCase{"operation_whose_workers_ended", bsFpga, false, false, Step::Ask,
                               true, true, Step::Cancel},
                    TCloseCase{"engine_run_cancelled", bsIdle, false, true, Step::Ask, true, true,
                               Step::Cancel},
                    // Ended while the box was up: whatever the answer (none when the box
                    // went), the close of an idle window.
                    TCloseCase{"operation_ended_then_yes", bsFirmware, false, true, Step::Ask, true,
                               false, Step::Close},
                    TCloseCase{"operation_ended_then_no", bsFactory, false, true, Step::Ask, false,
                               false, Step::Close},
                    TCloseCase{"engine_run_ended_then_yes", bsIdle, false, true, Step::Ask, true,
                               false, Step::Close}),
    [](const testing::TestParamInfo<TCloseCase>& info) { return std::string(info.param.name); });

TEST(CloseSteps, ADeferredCloseComesDueOnceWhatItWaitsForHasEnded) {
  // A close inside a read: due at the read's end, then asked anew.
  TActivityState read;
  read.BeginRead(bsReadVersion);
  ASSERT_EQ(read.CloseAsked(false, false), Step::Defer);
  EXPECT_EQ(read.CloseAsked(false, false), Step::Stay);
  EXPECT_FALSE(read.CloseDue(false, false));
  read.BecomeIdle();
  EXPECT_FALSE(read.CloseDue(true, false));  // a wait runs
  EXPECT_TRUE(read.CloseDue(false, false));
  EXPECT_FALSE(read.CloseDeferred());
  EXPECT_EQ(read.CloseAsked(false, false), Step::Close);

  // A cancelled operation: due once its tick has ended it, which reads
  // nothing again for a window that closes.
  TActivityState op;
  op.BeginOperation(bsFirmware);
  op.Follow();
  ASSERT_EQ(op.CloseAsked(false, true), Step::Ask);
  ASSERT_EQ(op.CloseAnswered(true, false, true), Step::Cancel);
  EXPECT_FALSE(op.CloseDue(false, true));
  EXPECT_FALSE(op.CloseDue(false, false));  // the workers ended, the tick has not
  EXPECT_EQ(EndOperation(op).ReadAgain, ra_None);
  EXPECT_FALSE(op.ReadingAgain());
  EXPECT_EQ(op.LastReadAgain(), ra_None);
  EXPECT_TRUE(op.CloseDue(false, false));
  EXPECT_EQ(op.CloseAsked(false, false), Step::Close);

  // A close in the reads after an operation waits for their end.
  TActivityState again;
  again.BeginOperation(bsFpga);
  again.Follow();
  ASSERT_EQ(EndOperation(again).ReadAgain, ra_Devices);
  EXPECT_EQ(again.CloseAsked(false, false), Step::Defer);
  EXPECT_FALSE(again.CloseDue(false, false));
  again.EndReadAgain();
  EXPECT_TRUE(again.CloseDue(false, false));
}

}  // namespace
