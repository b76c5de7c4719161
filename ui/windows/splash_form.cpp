/*
 * Manages a single shared splash window: ShowSplash creates it on first use and reuses it until
 * HideSplash deletes it. The main-thread checks in the free functions let the globals go without a
 * lock.
 */
#include "splash_form.h"

#include <QApplication>
#include <QPointer>
#include <QThread>

#include "logger.h"

namespace {

// Touched only on the main thread.
TFormSplash* g_splash = nullptr;
// Becomes null by itself when the owner window is destroyed, so the tests of g_owner stay valid.
QPointer<QWidget> g_owner;
std::string g_pending_text;
int g_pending_log_id = kLogIdNone;

}  // namespace

TFormSplash::TFormSplash(QWidget* parent)
    : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setObjectName("FormSplash");
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, QColor(166, 202, 240));  // sky blue
  setPalette(p);
  TextLabel = new QLabel(this);
  TextLabel->setObjectName("TextLabel");
  TextLabel->move(24, 24);
}

TFormSplash::~TFormSplash() {
  // Another instance may be destroyed without losing the shared one.
  if (g_splash == this) g_splash = nullptr;
}

bool IsMainThread() {
  const QCoreApplication* app = QCoreApplication::instance();
  // Without an application object the answer is false, so showing and hiding do nothing then.
  return app != nullptr && QThread::currentThread() == app->thread();
}

TFormSplash* CurrentSplash() {
  return IsMainThread() ? g_splash : nullptr;
}

void SetSplashOwner(QWidget* owner) {
  if (IsMainThread()) g_owner = owner;
}

void ShowSplash(const std::string& Text, int LogId) {
  if (!IsMainThread()) return;
  Log(LogId, "ShowSplash " + Text);
  g_pending_text = Text;
  g_pending_log_id = LogId;
  if (g_splash == nullptr) {
    Log(LogId, "ShowSplashIntern: create FormSplash");
    g_splash = new TFormSplash();
  }
  Log(LogId, "ShowSplashIntern: show FormSplash");
  g_splash->LogId = LogId;
  g_splash->TextLabel->setText(QString::fromStdString(Text));
  g_splash->TextLabel->adjustSize();
  g_splash->show();
  const QLabel* label = g_splash->TextLabel;
  // Needs the label size set by adjustSize above. A 200 by 16 label at (24, 24) gives a window of
  // 248 by 64, with equal margins on all sides. The centring below in turn relies on this final
  // size.
  g_splash->setFixedSize(2 * label->x() + label->width(), 2 * label->y() + label->height());
  if (g_owner) {
    const QRect owner = g_owner->frameGeometry();
    g_splash->move(owner.center() - QPoint(g_splash->width() / 2, g_splash->height() / 2));
  }
  // Painted now: the caller blocks next, before the event loop runs again.
  g_splash->repaint();
  if (g_owner) g_owner->repaint();
}

void HideSplash() {
  if (!IsMainThread() || g_splash == nullptr) return;
  // Copied because the last log call comes after the window is deleted.
  const int id = g_splash->LogId;
  Log(id, "HideSplashIntern: FormSplash.Hide");
  g_splash->hide();
  Log(id, "HideSplashIntern: FormSplash.Close");
  g_splash->close();
  Log(id, "HideSplashIntern: FormSplash.Free");
  delete g_splash;  // the destructor clears g_splash
  Log(id, "HideSplashIntern: END");
}
