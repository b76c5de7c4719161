// Places the program's windows on the screen as the start-up does: the main
// window on its monitor, the side windows beside its frame or at their
// stored positions, every one wholly inside the work area of its screen. A
// window manager frames the windows in its own time: the placer waits for
// it a while, and places the windows again should the frame come or change
// later. The rules themselves are window_placement.h's.
#pragma once

#include <QMargins>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "window_placement.h"

class TWindowPlacer : public QObject {
 public:
  // How long the start-up waits at most for a window manager to frame and
  // place the main window, and how long the frame must stay put.
  static constexpr int kWindowManagerWaitMs = 1000;
  static constexpr int kWindowManagerSettleMs = 100;
  // How often a window not yet inside the frame it was placed by looks at it.
  static constexpr int kLateFramePollMs = 50;

  // A side window: its name in the log lines, and how it goes to its stored
  // position (whose default is where it was put, beside the main window).
  struct TSideWindow {
    QWidget* Window = nullptr;
    std::string Name;
    std::function<void()> LoadPosition;
  };
  // The main window's stored position, given its design position (the
  // default).
  using TStoredPosition = std::function<QPoint(const QPoint& Design)>;

  TWindowPlacer(QWidget& Main, int LogId);

  // Places the shown main window and the side windows, and watches for a
  // frame that comes late. FormDpi is logged beside the monitor's.
  void Start(TStoredPosition Stored, std::vector<TSideWindow> Sides, int FormDpi);
  // Shows a side window; one the program placed before is first moved into
  // the work area of its screen where it would reach beyond it.
  void Show(QWidget& Window);

  bool eventFilter(QObject* Watched, QEvent* Event) override;

  // The screens as the placement rules see them.
  static std::vector<TMonitor> Monitors();
  // Where the main window goes without a stored position.
  static QPoint DesignPosition();

 private:
  void Place();
  // A side window beside the main window's frame Main; returns its place
  // (with the frame it will get).
  TScreenRect PlaceBesideMain(const TSideWindow& Side, const TScreenRect& Main,
                              const TScreenRect& Area);
  // After its stored position: on the screen, and at its place beside
  // where that covers less of the main window.
  void KeepPlaced(const TSideWindow& Side, const TScreenRect& Main, const TScreenRect& Beside);
  // The frame a window has or, not framed yet, will get (the main window's).
  QMargins FrameOf(const QWidget& Window) const;
  QMargins FrameMargins() const;
  QRect MainFrame() const;
  // The window manager has framed the main window (never without one).
  bool FrameKnown() const;
  // The main window sits where it was placed, inside the frame it was placed by.
  bool FramePlacedBy() const;
  // The main window has grown from Before (its contents' size): one that
  // was wholly inside the work area stays so, moved only as far as needed.
  void KeepGrownOnScreen(const QSize& Before);
  void WatchFrame();
  void PlaceOnLateFrame();
  // Lets the window system's events (not the user's) run until Done holds or
  // LimitMs have passed; only while shown on a display with a window manager.
  void AwaitWindowManager(const std::function<bool()>& Done, int LimitMs);
  void LogLine(const std::string& Line) const;

  QWidget& main_;
  int log_id_;
  TStoredPosition stored_;
  std::vector<TSideWindow> sides_;
  int form_dpi_ = 96;
  QTimer* late_frame_timer_;  // runs until the window sits in the frame it was placed by
  QMargins placed_margins_;   // the frame the window was placed by
  QPoint placed_at_;          // where its contents were placed
};
