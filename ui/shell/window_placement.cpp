/*
 * Computes window places from rectangles whose right and bottom edges are exclusive.
 * NearestMonitor picks a screen and MoveIntoWorkArea shifts a rectangle into its work area;
 * KeepOnScreen and PlaceMainWindow build on both. For side windows, PlaceBeside and
 * SideWindowPosition compare two candidates by Cover, the number of shared pixels. No state is
 * kept between calls.
 */
#include "window_placement.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "uploader_records.h"

std::string BoundsToStr(const TScreenRect& r) {
  return ControlBoundsToStr(r.Left, r.Top, r.Width, r.Height);
}

namespace {

// Squared distance from the point to the rectangle; 0 inside.
int64_t DistanceSquared(const TScreenRect& r, int x, int y) {
  int64_t dx = 0;
  int64_t dy = 0;
  if (x < r.Left) dx = r.Left - x;
  // The last pixel inside is Right() - 1: with Left 0 and Width 100, x = 99 gives 0 and x = 100
  // gives 1.
  if (x >= r.Right()) dx = x - (r.Right() - 1);
  if (y < r.Top) dy = r.Top - y;
  if (y >= r.Bottom()) dy = y - (r.Bottom() - 1);
  return dx * dx + dy * dy;
}

}  // namespace

int NearestMonitor(const std::vector<TMonitor>& monitors, int x, int y) {
  int best = -1;
  int64_t best_distance = std::numeric_limits<int64_t>::max();
  for (size_t i = 0; i < monitors.size(); ++i) {
    const int64_t d = DistanceSquared(monitors[i].Bounds, x, y);
    // Strictly less, so on a tie, as with mirrored screens, the monitor listed first wins.
    if (d < best_distance) {
      best_distance = d;
      best = static_cast<int>(i);
    }
  }
  return best;
}

TScreenRect MoveIntoWorkArea(const TScreenRect& r, const TScreenRect& area) {
  TScreenRect in = r;
  if (in.Right() > area.Right()) in.Left = area.Right() - in.Width;
  // Must follow the right-edge step so that the left edge wins for a window that is too wide:
  // width 1000 in an area from 0 to 800 first gets Left -200, then 0.
  if (in.Left < area.Left) in.Left = area.Left;
  if (in.Bottom() > area.Bottom()) in.Top = area.Bottom() - in.Height;
  if (in.Top < area.Top) in.Top = area.Top;
  return in;
}

TScreenRect KeepOnScreen(const TScreenRect& r, const std::vector<TMonitor>& monitors) {
  const int index = NearestMonitor(monitors, r.Left + r.Width / 2, r.Top + r.Height / 2);
  return index < 0 ? r : MoveIntoWorkArea(r, monitors[size_t(index)].WorkArea);
}

TScreenRect PlaceMainWindow(const TScreenRect& stored, const TFrameExtents& frame,
                            const std::vector<TMonitor>& monitors, std::vector<std::string>& log) {
  // Frame with frame: the stored position is the frame's, and the caption
  // and borders take their room in the work area too.
  TScreenRect r{stored.Left, stored.Top, stored.Width + frame.Left + frame.Right,
                stored.Height + frame.Top + frame.Bottom};
  // The centre decides, not the top left corner, so a window straddling two screens belongs to the
  // one holding its middle. Without monitors the stored place is kept.
  const int index = NearestMonitor(monitors, r.Left + r.Width / 2, r.Top + r.Height / 2);
  if (index >= 0) {
    const TScreenRect& area = monitors[index].WorkArea;
    log.push_back("TMainForm.LosGehts Monitor " + std::to_string(index) +
                  " rect=" + BoundsToStr(area));
    // Cutting comes before moving: once the size fits the area, MoveIntoWorkArea can bring both
    // opposite edges inside.
    if (r.Height >= area.Height) {
      log.push_back("TMainForm.LosGehts  h(" + std::to_string(r.Height) + ") >= rect.Height(" +
                    std::to_string(area.Height) + ") -> h=" + std::to_string(area.Height) +
                    " t=" + std::to_string(area.Top));
      r.Height = area.Height;
      r.Top = area.Top;
    }
    if (r.Width >= area.Width) {
      log.push_back("TMainForm.LosGehts  w(" + std::to_string(r.Width) + ") >= rect.Width(" +
                    std::to_string(area.Width) + ") -> w=" + std::to_string(area.Width) +
                    " l=" + std::to_string(area.Left));
      r.Width = area.Width;
      r.Left = area.Left;
    }
    // A position stored on a larger screen (or another monitor layout)
    // would leave part of the window, its buttons included, off the screen.
    const TScreenRect inside = MoveIntoWorkArea(r, area);
    if (inside != r) {
      log.push_back("TMainForm.LosGehts " + BoundsToStr(r) + " outside rect -> l=" +
                    std::to_string(inside.Left) + " t=" + std::to_string(inside.Top));
      r = inside;
    }
  }
  log.push_back("TMainForm.LosGehts SetBounds " + BoundsToStr(r));
  // Takes the frame off again, since the caller gets the place of the contents: frame top 100 with
  // a caption of 30 gives contents top 130.
  return {r.Left + frame.Left, r.Top + frame.Top, r.Width - frame.Left - frame.Right,
          r.Height - frame.Top - frame.Bottom};
}

TScreenRect PlaceBeside(const TScreenRect& main, int width, int height,
                        const TScreenRect& work_area) {
  TScreenRect right{main.Right(), main.Top, width, height};
  if (right.Right() <= work_area.Right()) return right;
  right.Left = work_area.Right() - width;
  // Each is the place of least cover on its side (a window moved towards
  // the main window's middle covers more of it): the left wins only where
  // it covers less.
  const TScreenRect left{std::max(work_area.Left, main.Left - width), main.Top, width, height};
  // With the area from 0 to 1000, main from 300 to 900 and a side width of 400, the right place
  // starts at 600 and covers 300 columns, the left one starts at 0 and covers 100, so left wins. A
  // tie stays right.
  return Cover(left, main) < Cover(right, main) ? left : right;
}

bool Overlap(const TScreenRect& a, const TScreenRect& b) {
  // Strict comparisons: windows that merely touch, one's Right() equal to the other's Left, do not
  // overlap.
  return a.Left < b.Right() && b.Left < a.Right() && a.Top < b.Bottom() && b.Top < a.Bottom();
}

int64_t Cover(const TScreenRect& over, const TScreenRect& under) {
  // Needed before multiplying: for rectangles apart in both directions both extents would be
  // negative and their product a positive area.
  if (!Overlap(over, under)) return 0;
  const int64_t width = std::min(over.Right(), under.Right()) - std::max(over.Left, under.Left);
  const int64_t height = std::min(over.Bottom(), under.Bottom()) - std::max(over.Top, under.Top);
  return width * height;
}

TScreenRect SideWindowPosition(const TScreenRect& stored, const TScreenRect& beside,
                               const TScreenRect& main_frame) {
  // On equal cover the stored position wins, so a window that covers nothing stays where it was
  // left.
  return Cover(beside, main_frame) < Cover(stored, main_frame) ? beside : stored;
}
