/*
 * Checks how stored window rectangles are turned into places on a given set of monitors, and which
 * build variant a window title gives. The placement functions get plain rectangles and monitor
 * lists, so the cases open no window. A main window goes in as the frame's position with the
 * contents' size and comes back as the contents' bounds, while the log gives the frame's. Side
 * windows take two steps: a place beside the main window, then the choice between that place and a
 * stored one. Rectangles are written left, top, width, height.
 */
#include "window_placement.h"

#include <gtest/gtest.h>

#include "build_variant.h"

namespace {

// The second rectangle is the work area, the one the placements keep to. Here it ends 40 pixels
// above the monitor's bottom.
const TMonitor kLeft{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}};
// Starts at x=1920, where kLeft ends. Its work area begins at y=30 and ends at 30 + 994 = 1024, so
// a top of 0 is not valid here.
const TMonitor kRight{{1920, 0, 1280, 1024}, {1920, 30, 1280, 994}};

// Openbox's caption and borders.
const TFrameExtents kOpenbox{1, 20, 1, 5};
const TMonitor kSmall{{0, 0, 1366, 768}, {0, 0, 1366, 768}};

struct PlacementCase {
  // Becomes part of the test's name, so it must be unique and hold just letters, digits and
  // underscores.
  const char* name;
  TScreenRect stored;  // the frame's top left, the contents' size
  std::vector<TMonitor> monitors;
  TScreenRect placed;  // the contents
  // Left, top, right, bottom. Without a frame, the stored position is the contents' position too.
  TFrameExtents frame = {};
};

// A case's name, also in the test's name as CTest lists it.
void PrintTo(const PlacementCase& c, std::ostream* os) {
  *os << c.name;
}

// The plain tests of the same name below do not use this fixture; these cases are listed under the
// Screens prefix.
class MainPlacement : public testing::TestWithParam<PlacementCase> {};

TEST_P(MainPlacement, Bounds) {
  const PlacementCase& c = GetParam();
  std::vector<std::string> log;
  const TScreenRect placed = PlaceMainWindow(c.stored, c.frame, c.monitors, log);
  EXPECT_EQ(placed, c.placed) << BoundsToStr(placed);
  // Grows the contents by the borders to get the frame: {665, 95, 700, 668} in kOpenbox becomes
  // {664, 75, 702, 693}.
  const auto frame_of = [&c](const TScreenRect& r) {
    return TScreenRect{r.Left - c.frame.Left, r.Top - c.frame.Top,
                       r.Width + c.frame.Left + c.frame.Right,
                       r.Height + c.frame.Top + c.frame.Bottom};
  };
  // Ends the test here on an empty log, since back() on an empty vector is undefined.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "TMainForm.LosGehts SetBounds " + BoundsToStr(frame_of(c.placed)));
  // Wholly inside the work area it is on.
  const TScreenRect frame = frame_of(placed);
  // A frame lying across two work areas fails for both, so it has to end up on one monitor.
  for (const TMonitor& m : c.monitors) {
    const TScreenRect& a = m.WorkArea;
    if (Overlap(frame, a)) {
      EXPECT_TRUE(frame.Left >= a.Left && frame.Top >= a.Top && frame.Right() <= a.Right() &&
                  frame.Bottom() <= a.Bottom())
          << "frame " << BoundsToStr(frame) << " off " << BoundsToStr(a);
    }
  }
}

// An oversized window shrinks and goes to the area's edge; others just move. For
// partly_outside_moved_in, left is 1920 - 700 = 1220 and top is 1040 - 628 = 412. For
// framed_taller_than_the_area, 760 + 20 + 5 = 785 exceeds 768, so the contents get 768 - 25 = 743.
// A height equal to the area's counts as too tall, which moves the top to 0.
INSTANTIATE_TEST_SUITE_P(
    Screens, MainPlacement,
    testing::Values(
        PlacementCase{"fits", {100, 50, 700, 628}, {kLeft}, {100, 50, 700, 628}},
        PlacementCase{
            "partly_outside_moved_in", {1500, 700, 700, 628}, {kLeft}, {1220, 412, 700, 628}},
        PlacementCase{"above_and_left_moved_in", {-50, -20, 700, 628}, {kLeft}, {0, 0, 700, 628}},
        PlacementCase{"taller_shrinks_to_top", {100, 50, 700, 1200}, {kLeft}, {100, 0, 700, 1040}},
        PlacementCase{"equal_height_counts", {100, 50, 700, 1040}, {kLeft}, {100, 0, 700, 1040}},
        PlacementCase{"wider_shrinks_to_left", {100, 50, 2000, 628}, {kLeft}, {0, 50, 1920, 628}},
        PlacementCase{"second_monitor_work_area",
                      {2000, 100, 700, 1000},
                      {kLeft, kRight},
                      {2000, 30, 700, 994}},
        PlacementCase{"vanished_monitor_onto_the_nearest",
                      {5000, 3000, 700, 628},
                      {kLeft, kRight},
                      {2500, 396, 700, 628}},
        PlacementCase{"vanished_monitor_too_tall",
                      {5000, 3000, 700, 1000},
                      {kLeft, kRight},
                      {2500, 30, 700, 994}},
        // Framed: the caption and borders count in the work area, and the
        // stored position is the frame's.
        PlacementCase{"framed_fits", {100, 50, 700, 668}, {kSmall}, {101, 70, 700, 668}, kOpenbox},
        PlacementCase{"framed_stored_low_and_right",
                      {799, 300, 700, 668},
                      {kSmall},
                      {665, 95, 700, 668},
                      kOpenbox},
        PlacementCase{
            "framed_taller_than_the_area", {0, 0, 700, 760}, {kSmall}, {1, 20, 700, 743}, kOpenbox},
        PlacementCase{"framed_wider_than_the_area",
                      {300, 10, 1365, 600},
                      {kSmall},
                      {1, 30, 1364, 600},
                      kOpenbox}),
    [](const testing::TestParamInfo<PlacementCase>& info) { return std::string(info.param.name); });

TEST(MainPlacement, LogsMonitorAndShrink) {
  std::vector<std::string> log;
  PlaceMainWindow({100, 50, 700, 1200}, {}, {kLeft}, log);
  // The whole log is compared. The shrink has already set the top to 0, so the window lies inside
  // and no "outside rect" line may follow.
  EXPECT_EQ(log, (std::vector<std::string>{
                     "TMainForm.LosGehts Monitor 0 rect=0,0,1920,1040",
                     "TMainForm.LosGehts  h(1200) >= rect.Height(1040) -> h=1040 t=0",
                     "TMainForm.LosGehts SetBounds 100,0,700,1040"}));
}

TEST(MainPlacement, LogsTheMoveOntoTheWorkArea) {
  std::vector<std::string> log;
  PlaceMainWindow({1500, 700, 700, 628}, {}, {kLeft}, log);
  EXPECT_EQ(log, (std::vector<std::string>{
                     "TMainForm.LosGehts Monitor 0 rect=0,0,1920,1040",
                     "TMainForm.LosGehts 1500,700,700,628 outside rect -> l=1220 t=412",
                     "TMainForm.LosGehts SetBounds 1220,412,700,628"}));
}

TEST(MainPlacement, LogsTheFrame) {
  std::vector<std::string> log;
  PlaceMainWindow({799, 300, 700, 668}, kOpenbox, {kSmall}, log);
  // The logged sizes are the frame's: 700 + 1 + 1 = 702 and 668 + 20 + 5 = 693. Hence l = 1366 -
  // 702 = 664 and t = 768 - 693 = 75.
  EXPECT_EQ(log, (std::vector<std::string>{
                     "TMainForm.LosGehts Monitor 0 rect=0,0,1366,768",
                     "TMainForm.LosGehts 799,300,702,693 outside rect -> l=664 t=75",
                     "TMainForm.LosGehts SetBounds 664,75,702,693"}));
}

// Unlike the main window's placement, this moves without shrinking: a window too large for the
// area keeps its size, starts at the area's left or top and runs over the far edge.
TEST(OnScreen, MovedIntoTheWorkAreaOnlyAsFarAsNeeded) {
  const TScreenRect small{0, 0, 1366, 768};
  struct Case {
    const char* name;
    TScreenRect r, area, placed;
  } cases[] = {
      {"inside", {100, 50, 878, 612}, small, {100, 50, 878, 612}},
      {"flush", {488, 156, 878, 612}, small, {488, 156, 878, 612}},
      // Stored at 1600 pixels, the expert editor's right column would lie
      // beyond x=1366.
      {"right_edge_beyond", {702, 0, 878, 612}, small, {488, 0, 878, 612}},
      {"bottom_beyond", {100, 500, 878, 612}, small, {100, 156, 878, 612}},
      {"left_and_top_beyond", {-30, -5, 453, 713}, small, {0, 0, 453, 713}},
      {"both_corners_beyond", {1200, 700, 453, 713}, small, {913, 55, 453, 713}},
      {"work_area_with_panel", {10, 0, 453, 600}, {0, 30, 1366, 738}, {10, 30, 453, 600}},
      {"wider_than_the_area", {300, 10, 1500, 600}, small, {0, 10, 1500, 600}},
      {"taller_than_the_area", {10, 300, 400, 900}, small, {10, 0, 400, 900}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MoveIntoWorkArea(c.r, c.area), c.placed) << c.name;
  }
}

TEST(OnScreen, OnTheWorkAreaOfTheScreenItIsOn) {
  // Mostly on the right monitor: kept on that one, not pulled to the left.
  EXPECT_EQ(KeepOnScreen({2900, 100, 453, 713}, {kLeft, kRight}),
            (TScreenRect{2747, 100, 453, 713}));
  // Spans x=1600 to 2053, with 320 of its 453 columns on the left monitor, so it is pulled back to
  // 1920 - 453 = 1467.
  EXPECT_EQ(KeepOnScreen({1600, 100, 453, 713}, {kLeft, kRight}),
            (TScreenRect{1467, 100, 453, 713}));
  // Just 120 columns are on the left monitor now, so it moves right to x=1920 instead.
  EXPECT_EQ(KeepOnScreen({1800, 100, 453, 713}, {kLeft, kRight}),
            (TScreenRect{1920, 100, 453, 713}));
  // With no monitors there is nothing to fit to, and the rectangle comes back unchanged.
  EXPECT_EQ(KeepOnScreen({-900, 5, 10, 10}, {}), (TScreenRect{-900, 5, 10, 10}));
}

TEST(NearestMonitor, InsideNearestOrNone) {
  EXPECT_EQ(NearestMonitor({kLeft, kRight}, 2500, 500), 1);
  EXPECT_EQ(NearestMonitor({kLeft, kRight}, -300, 500), 0);
  EXPECT_EQ(NearestMonitor({kLeft, kRight}, 9000, 100), 1);
  // An empty list gives -1, which a caller must not use as an index.
  EXPECT_EQ(NearestMonitor({}, 0, 0), -1);
}

// The right side is tried first, then the left, then flush with an edge of the area. In left_flush
// neither side has 880 free columns; the left edge covers 880 - 664 = 216 columns of the main
// window, the right edge all 702. In equal_cover_flush_right both edges cover 100 columns, and the
// right one wins.
TEST(SidePlacement, BesideOrWhereItCoversTheLeast) {
  const TScreenRect large = kLeft.WorkArea;
  const TScreenRect small = kSmall.WorkArea;
  struct Case {
    const char* name;
    TScreenRect main;
    int width, height;
    TScreenRect area, placed;
  } cases[] = {
      {"right_of_it", {100, 50, 700, 628}, 447, 681, large, {800, 50, 447, 681}},
      {"left_with_room", {1000, 50, 700, 628}, 447, 681, large, {553, 50, 447, 681}},
      {"left_flush", {664, 75, 702, 693}, 880, 637, small, {0, 75, 880, 637}},
      // Covering less on the right than on the left.
      {"flush_right_covers_less", {100, 50, 1500, 628}, 447, 681, large, {1473, 50, 447, 681}},
      {"equal_cover_flush_right", {400, 0, 566, 693}, 500, 600, small, {866, 0, 500, 600}},
  };
  for (const Case& c : cases) {
    const TScreenRect placed = PlaceBeside(c.main, c.width, c.height, c.area);
    EXPECT_EQ(placed, c.placed) << c.name;
    // Nowhere on the area at the main window's top covers less of it.
    for (int left = c.area.Left; left + c.width <= c.area.Right(); ++left) {
      // Tries each left position that fits the area, with ties allowed. The assertion ends the
      // test at the first better position rather than reporting hundreds.
      ASSERT_GE(Cover({left, c.main.Top, c.width, c.height}, c.main), Cover(placed, c.main))
          << c.name << " at " << left;
    }
  }
}

// The stored place is kept unless it covers more of the main window than the one beside. No work
// area is passed in, so a stored left of -600 is kept as it is.
TEST(SidePlacement, AStoredPositionGivesWayToBesideWhereThatCoversLess) {
  const TScreenRect main{100, 50, 706, 660};  // the frame: caption and borders
  const TScreenRect beside{806, 50, 453, 713};
  struct Case {
    TScreenRect stored, placed;
  } cases[] = {
      {{806, 50, 453, 713}, {806, 50, 453, 713}},      // beside: kept
      {{1200, 300, 453, 713}, {1200, 300, 453, 713}},  // elsewhere, clear of it: kept
      {{-600, 0, 453, 713}, {-600, 0, 453, 713}},      // left of it: kept
      {{800, 50, 453, 713}, {806, 50, 453, 713}},      // over its right border
      {{700, 40, 453, 713}, {806, 50, 453, 713}},      // over its buttons
      {{105, 55, 453, 713}, {806, 50, 453, 713}},      // on top of it
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SideWindowPosition(c.stored, beside, main), c.placed) << BoundsToStr(c.stored);
  }
  // Where the place beside covers the main window too, the one that covers
  // less of it.
  const TScreenRect flush{1467, 50, 453, 713};
  // Spans x=800 to 1506, so flush covers 39 columns by 660 rows, 25740 pixels. Stored at 900,60
  // the window covers 453 by 650 and gives way; at 1480,60 it covers 26 by 650, 16900, and stays.
  const TScreenRect wide{800, 50, 706, 660};
  EXPECT_EQ(SideWindowPosition({900, 60, 453, 713}, flush, wide), flush);
  EXPECT_EQ(SideWindowPosition({1480, 60, 453, 713}, flush, wide),
            (TScreenRect{1480, 60, 453, 713}));
  EXPECT_EQ(SideWindowPosition({1467, 50, 453, 713}, flush, wide), flush);
  EXPECT_TRUE(Overlap({0, 0, 10, 10}, {9, 9, 10, 10}));
  EXPECT_FALSE(Overlap({0, 0, 10, 10}, {10, 0, 10, 10}));
  EXPECT_FALSE(Overlap({0, 0, 10, 10}, {0, 10, 10, 10}));
}

TEST(SidePlacement, CoverCountsTheSharedPixels) {
  // Shared are x=4 to 10 and y=6 to 10, so 6 * 4 = 24, whichever rectangle comes first. Rectangles
  // that merely touch share nothing, as the right and bottom edges are exclusive.
  EXPECT_EQ(Cover({0, 0, 10, 10}, {4, 6, 10, 10}), 24);
  EXPECT_EQ(Cover({4, 6, 10, 10}, {0, 0, 10, 10}), 24);
  EXPECT_EQ(Cover({0, 0, 10, 10}, {10, 0, 10, 10}), 0);
  EXPECT_EQ(Cover({0, 0, 10, 10}, {0, -10, 10, 10}), 0);
  EXPECT_EQ(Cover({0, 0, 10, 10}, {2, 2, 3, 3}), 9);
}

// The two flags are found independently of each other and of word order, and the match is
// case-sensitive: a lower-case title sets neither.
TEST(BuildVariant, FromTitle) {
  struct Case {
    const char* title;
    bool profi, fpga;
  } cases[] = {{"Q+Z VRX2 Uploader", false, false},
               {"Q+Z VRX2 Uploader Profi", true, false},
               {"Q+Z VRX2 FPGA Uploader", false, true},
               {"Profi FPGA", true, true},
               {"profi fpga", false, false}};
  for (const Case& c : cases) {
    const TBuildVariant v = BuildVariantFromTitle(c.title);
    EXPECT_EQ(v.Profi, c.profi) << c.title;
    EXPECT_EQ(v.FpgaBuild, c.fpga) << c.title;
  }
}

}  // namespace
