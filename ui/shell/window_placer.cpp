#include "window_placer.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QResizeEvent>
#include <QScreen>
#include <QThread>
#include <QWindow>
#include <cmath>

#include "logger.h"
#include "qt_uploader_window.h"
#include "ui_slot.h"

namespace {

TScreenRect ToScreenRect(const QRect& r) {
  return {r.x(), r.y(), r.width(), r.height()};
}

}  // namespace

TWindowPlacer::TWindowPlacer(QWidget& Main, int LogId)
    : QObject(&Main), main_(Main), log_id_(LogId), late_frame_timer_(new QTimer(this)) {
  late_frame_timer_->setInterval(kLateFramePollMs);
  connect(late_frame_timer_, &QTimer::timeout, this,
          [this] { UiSlot(log_id_, "TMainForm.LateFrameTimer", [this] { PlaceOnLateFrame(); }); });
  main_.installEventFilter(this);
}

bool TWindowPlacer::eventFilter(QObject* Watched, QEvent* Event) {
  // Only the program's own resizes: the window manager's and the user's
  // (a maximize among them) come from the window system and are theirs.
  if (Watched == &main_ && Event->type() == QEvent::Resize && !Event->spontaneous()) {
    KeepGrownOnScreen(static_cast<const QResizeEvent*>(Event)->oldSize());
  }
  return QObject::eventFilter(Watched, Event);
}

void TWindowPlacer::KeepGrownOnScreen(const QSize& Before) {
  // The layout grows the window downwards when a function shows more
  // controls (the FPGA function's, restored after the placement): placed
  // low on a small screen, it would reach below it.
  if (!main_.isVisible() || !Before.isValid()) return;
  const QMargins frame = FrameMargins();
  const TScreenRect after = ToScreenRect(MainFrame());
  const TScreenRect before{after.Left, after.Top, Before.width() + frame.left() + frame.right(),
                           Before.height() + frame.top() + frame.bottom()};
  if (before.Width >= after.Width && before.Height >= after.Height) return;
  const std::vector<TMonitor> monitors = Monitors();
  // A window left partly off the screen by the user stays where it is.
  if (KeepOnScreen(before, monitors) != before) return;
  const TScreenRect placed = KeepOnScreen(after, monitors);
  if (placed == after) return;
  LogLine("TMainForm.FormResize " + BoundsToStr(after) + " outside its screen's work area -> " +
          BoundsToStr(placed));
  const QPoint at =
      main_.geometry().topLeft() + QPoint(placed.Left - after.Left, placed.Top - after.Top);
  if (main_.geometry().topLeft() == placed_at_) placed_at_ = at;
  main_.setGeometry(QRect(at, main_.size()));
}

void TWindowPlacer::LogLine(const std::string& Line) const {
  Log(log_id_, Line);
}

std::vector<TMonitor> TWindowPlacer::Monitors() {
  std::vector<TMonitor> monitors;
  for (const QScreen* s : QGuiApplication::screens()) {
    monitors.push_back({ToScreenRect(s->geometry()), ToScreenRect(s->availableGeometry())});
  }
  return monitors;
}

void TWindowPlacer::Start(TStoredPosition Stored, std::vector<TSideWindow> Sides, int FormDpi) {
  stored_ = std::move(Stored);
  sides_ = std::move(Sides);
  form_dpi_ = FormDpi;
  // The window manager places and frames the shown window first: the
  // default position and the side windows' places follow its frame.
  AwaitWindowManager([this] { return FrameKnown(); }, kWindowManagerWaitMs);
  Place();
  // A window manager slower than the wait frames the window later: placed
  // without its frame (or by one not yet final), the window's contents went
  // where its frame belongs (the caption above the screen). It is placed
  // again once the frame is known, however late that is.
  WatchFrame();
}

void TWindowPlacer::Place() {
  // 1-4. The main window on the nearest monitor's work area.
  // Without a stored position the window goes to its design position, now
  // that its frame is known (a move before that may place its contents there).
  const QPoint at = stored_(DesignPosition());
  // The stored position is the frame's top left; the size is the contents'.
  const TScreenRect stored{at.x(), at.y(), main_.width(), main_.height()};
  const std::vector<TMonitor> monitors = Monitors();
  std::vector<std::string> lines;
  // The contents go inside the frame as it is known now; the frame watch
  // places the window again should that frame turn out wrong.
  placed_margins_ = FrameMargins();
  const TFrameExtents frame{placed_margins_.left(), placed_margins_.top(), placed_margins_.right(),
                            placed_margins_.bottom()};
  const TScreenRect r = PlaceMainWindow(stored, frame, monitors, lines);
  for (const std::string& line : lines) LogLine(line);
  placed_at_ = QPoint(r.Left, r.Top);
  main_.setGeometry(QRect(placed_at_, QSize(r.Width, r.Height)));
  const int index = NearestMonitor(monitors, r.Left + r.Width / 2, r.Top + r.Height / 2);
  const TScreenRect area = index >= 0 ? monitors[size_t(index)].WorkArea : r;
  const QList<QScreen*> screens = QGuiApplication::screens();
  const int mon_dpi =
      index >= 0 ? int(std::lround(screens[index]->logicalDotsPerInch())) : form_dpi_;
  LogLine("TMainForm.LosGehts Self.PixelsPerInch=" + std::to_string(form_dpi_) +
          ", mon.PixelsPerInch=" + std::to_string(mon_dpi));

  // The move is the window manager's to carry out: until the frame stays put.
  QRect last = MainFrame();
  QElapsedTimer still;
  still.start();
  AwaitWindowManager(
      [this, &last, &still] {
        if (MainFrame() != last) {
          last = MainFrame();
          still.restart();
        }
        return still.elapsed() >= kWindowManagerSettleMs;
      },
      kWindowManagerWaitMs);

  // 5-7. The side windows beside the main window's frame, then where they
  // were unless that covers the main window.
  const TScreenRect main = ToScreenRect(MainFrame());
  for (const TSideWindow& side : sides_) {
    const TScreenRect beside = PlaceBesideMain(side, main, area);
    if (side.LoadPosition) side.LoadPosition();
    KeepPlaced(side, main, beside);
  }
}

TScreenRect TWindowPlacer::PlaceBesideMain(const TSideWindow& Side, const TScreenRect& Main,
                                           const TScreenRect& Area) {
  QWidget& w = *Side.Window;
  const QMargins frame = FrameOf(w);
  const int width = w.width() + frame.left() + frame.right();
  const int height = w.height() + frame.top() + frame.bottom();
  const TScreenRect b = PlaceBeside(Main, width, height, Area);
  LogLine("TMainForm.LosGehts " + Side.Name + ".SetBounds " +
          BoundsToStr({b.Left, b.Top, w.width(), w.height()}));
  w.move(b.Left, b.Top);
  return b;
}

void TWindowPlacer::KeepPlaced(const TSideWindow& Side, const TScreenRect& Main,
                               const TScreenRect& Beside) {
  QWidget& w = *Side.Window;
  const TScreenRect stored{w.x(), w.y(), Beside.Width, Beside.Height};
  // Compared where each would open: on the screen.
  const std::vector<TMonitor> monitors = Monitors();
  const TScreenRect on_screen = KeepOnScreen(stored, monitors);
  if (on_screen != stored) {
    LogLine("TMainForm.LosGehts " + Side.Name + " " + BoundsToStr(stored) +
            " outside its screen's work area -> " + BoundsToStr(on_screen));
  }
  const TScreenRect placed = SideWindowPosition(on_screen, KeepOnScreen(Beside, monitors), Main);
  if (placed != on_screen) {
    LogLine("TMainForm.LosGehts " + Side.Name + " stored position " + BoundsToStr(on_screen) +
            " covers the main window -> " + BoundsToStr(placed));
  }
  if (placed != stored) w.move(placed.Left, placed.Top);
}

void TWindowPlacer::Show(QWidget& Window) {
  // A window the window manager places itself (never moved by the
  // program) is its to keep on the screen.
  if (!Window.isVisible() && Window.testAttribute(Qt::WA_Moved)) {
    const QMargins frame = FrameOf(Window);
    const TScreenRect r{Window.x(), Window.y(), Window.width() + frame.left() + frame.right(),
                        Window.height() + frame.top() + frame.bottom()};
    const TScreenRect placed = KeepOnScreen(r, Monitors());
    if (placed != r) {
      LogLine("TMainForm.ShowWindow " + Window.objectName().toStdString() + " " + BoundsToStr(r) +
              " outside its screen's work area -> " + BoundsToStr(placed));
      Window.move(placed.Left, placed.Top);
    }
  }
  Window.show();
}

QMargins TWindowPlacer::FrameOf(const QWidget& Window) const {
  // A window not framed yet gets the main window's frame.
  const QWindow* handle = Window.windowHandle();
  if (handle != nullptr && handle->isExposed() && !handle->frameMargins().isNull()) {
    return handle->frameMargins();
  }
  return FrameMargins();
}

QMargins TWindowPlacer::FrameMargins() const {
  // The window system's own (the window manager's frame extents): the
  // widget's frame geometry can lag behind them or be a placeholder.
  return main_.windowHandle() != nullptr ? main_.windowHandle()->frameMargins() : QMargins();
}

QRect TWindowPlacer::MainFrame() const {
  return main_.geometry().marginsAdded(FrameMargins());
}

bool TWindowPlacer::FrameKnown() const {
  return main_.windowHandle() != nullptr && main_.windowHandle()->isExposed() &&
         !FrameMargins().isNull();
}

bool TWindowPlacer::FramePlacedBy() const {
  return FrameKnown() && FrameMargins() == placed_margins_ &&
         main_.geometry().topLeft() == placed_at_;
}

void TWindowPlacer::WatchFrame() {
  // Only a window manager frames the window, and only on a display.
  if (main_.isVisible() && QGuiApplication::platformName() == "xcb" && !FramePlacedBy()) {
    if (!FrameKnown()) LogLine("TMainForm.LosGehts frame not known yet: placed again when it is");
    late_frame_timer_->start();
  } else {
    late_frame_timer_->stop();
  }
}

void TWindowPlacer::PlaceOnLateFrame() {
  // Not from inside a wait: the placement waits for the window manager itself.
  if (WindowWaitRunning() || !FrameKnown()) return;
  if (FrameMargins() != placed_margins_) {
    LogLine("TMainForm.LosGehts frame known late -> placed again");
    Place();
  }
  WatchFrame();
}

void TWindowPlacer::AwaitWindowManager(const std::function<bool()>& Done, int LimitMs) {
  if (!main_.isVisible()) return;
  // Only a display with a window manager takes its time to place and frame
  // the window; elsewhere what is pending is done at once.
  if (QGuiApplication::platformName() != "xcb") {
    LetWindowBreathe();
    return;
  }
  QElapsedTimer waited;
  waited.start();
  while (!Done() && waited.elapsed() < LimitMs) {
    LetWindowBreathe(10);
    QThread::msleep(5);
  }
}

QPoint TWindowPlacer::DesignPosition() {
  // The top left of the work area leaves the room to its right for the side
  // windows (a window manager left to itself puts the window where it likes).
  const QScreen* screen = QGuiApplication::primaryScreen();
  return screen != nullptr ? screen->availableGeometry().topLeft() : QPoint(0, 0);
}
