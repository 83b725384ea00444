// qt_session: a QApplication to show one modal window on, borrowed or made for the occasion.
//
//   QtSession::QtSession()   finds or creates the application; see usable()
//   QtSession::~QtSession()  puts back what it changed, destroys an application it created
//
// Notes
//  1. Borrowed: the host's QApplication, only on its own thread. quitOnLastWindowClosed is off
//     while a session lasts, so that closing our window cannot end a host's event loop; the
//     setting is process-wide in Qt, so it is put back afterwards in both cases.
//  2. Created: only after ChooseDisplayPlatform() found a display, whose probe connection is
//     held until the application stands. The platform is passed as "-platform", so Qt opens
//     exactly what was probed. argc/argv are static: QApplication keeps references to them
//     until it is destroyed.
//  3. QCoreApplication sets the C locale from the environment; the session restores the
//     locale it found when it destroys the application.
//  4. Sessions nest on one thread (a borrowed application then); another thread's session
//     while one is open is refused, since two QApplications in one process is fatal to Qt.
#pragma once

#include <QApplication>
#include <memory>
#include <mutex>
#include <string>

namespace bitmorph::dialog {

class QtSession {
 public:
  QtSession();
  ~QtSession();
  QtSession(const QtSession&) = delete;
  QtSession& operator=(const QtSession&) = delete;

  // True when a window can be shown now, on this thread.
  bool usable() const { return usable_; }

 private:
  std::unique_lock<std::recursive_mutex> lock_;
  std::unique_ptr<QApplication> own_app_;
  std::string saved_locale_;
  bool saved_quit_on_last_window_closed_ = true;
  bool usable_ = false;
};

}  // namespace bitmorph::dialog
