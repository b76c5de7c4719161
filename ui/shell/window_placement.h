// Where the windows go at start: pure functions of the stored position, the
// window sizes and the screens, so that they can be tested without a display.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TScreenRect {
  int Left = 0;
  int Top = 0;
  int Width = 0;
  int Height = 0;

  int Right() const { return Left + Width; }
  int Bottom() const { return Top + Height; }
  bool operator==(const TScreenRect&) const = default;
};

// Left, top, width and height joined by "," (the bounds text of log lines).
std::string BoundsToStr(const TScreenRect& r);

struct TMonitor {
  TScreenRect Bounds;    // the whole screen
  TScreenRect WorkArea;  // the screen without panels
};

// The monitor whose bounds hold the point, else the one nearest to it; -1
// only for an empty list.
int NearestMonitor(const std::vector<TMonitor>& monitors, int x, int y);

// A window's place moved into the work area, only as far as needed; a
// window larger than the area keeps its left (top) edge on the area's.
TScreenRect MoveIntoWorkArea(const TScreenRect& r, const TScreenRect& area);

// The same on the work area of the monitor nearest to the window's centre
// (the screen it is on); unchanged without monitors.
TScreenRect KeepOnScreen(const TScreenRect& r, const std::vector<TMonitor>& monitors);

// The caption and borders a window manager puts around a window's contents.
struct TFrameExtents {
  int Left = 0;
  int Top = 0;
  int Right = 0;
  int Bottom = 0;
};

// The main window at its stored position (its frame's top left) with the
// current size of its contents, framed by `frame`. A window at least as tall
// (wide) as the work area of the monitor nearest to its centre is cut to that
// height (width) and moved to its top (left); a stored position partly off
// that work area is moved onto it: sizes and positions are the frame's
// throughout, also in `log`'s placement lines. Returns the place of the
// contents.
TScreenRect PlaceMainWindow(const TScreenRect& stored, const TFrameExtents& frame,
                            const std::vector<TMonitor>& monitors, std::vector<std::string>& log);

// A side window of the given size beside the main window, at its top: to
// its right where it fits in the work area. Else flush with the area's
// right edge, unless left of the main window (or flush with the area's left
// edge) covers less of it; then there.
TScreenRect PlaceBeside(const TScreenRect& main, int width, int height,
                        const TScreenRect& work_area);

// True when the two rectangles share at least one pixel.
bool Overlap(const TScreenRect& a, const TScreenRect& b);

// The pixels of `under` that `over` covers.
int64_t Cover(const TScreenRect& over, const TScreenRect& under);

// A side window's place: its stored position, unless a side window there
// would cover more of the main window's frame than at its place beside
// (`beside`); then beside. (A position stored while the main window's frame
// was not yet known, or beside it on a larger screen, must not bring a cover
// back that the screen does not force.)
TScreenRect SideWindowPosition(const TScreenRect& stored, const TScreenRect& beside,
                               const TScreenRect& main_frame);
