// qt_session: borrowing or creating the QApplication for one modal window.
//
//   QtSession::QtSession, QtSession::~QtSession
#include "modules/core/dialog/qt_session.h"

#include <QThread>
#include <clocale>

#include "modules/core/dialog/display_probe.h"

namespace bitmorph::dialog {
namespace {

std::recursive_mutex session_mutex;

// Storage for the QApplication's argc/argv; it must outlive the application.
int app_argc = 0;
char app_name[] = "bitmorph";
char platform_option[] = "-platform";
std::string platform_storage;
char* app_argv[4] = {};

}  // namespace

// A failed try_to_lock returns at once instead of waiting for the other thread's dialog; the same
// thread locks again because the mutex is recursive.
QtSession::QtSession() : lock_(session_mutex, std::try_to_lock) {
  if (!lock_.owns_lock()) return;
  if (QCoreApplication* existing = QCoreApplication::instance()) {
    auto* host_app = qobject_cast<QApplication*>(existing);
    // A host with only a QCoreApplication fails the cast and cannot show widgets.
    if (!host_app || QThread::currentThread() != host_app->thread()) return;
  } else {
    DisplayChoice display = ChooseDisplayPlatform();
    if (display.platform.empty()) return;
    platform_storage = display.platform;
    const char* locale = std::setlocale(LC_ALL, nullptr);
    // Copied, since a later setlocale call may overwrite the returned string.
    saved_locale_ = locale ? locale : "C";
    // Refilled for each application, because QApplication removes the options it recognises from
    // argc and argv.
    app_argc = 3;
    app_argv[0] = app_name;
    app_argv[1] = platform_option;
    app_argv[2] = platform_storage.data();
    app_argv[3] = nullptr;
    own_app_ = std::make_unique<QApplication>(app_argc, app_argv);
  }
  saved_quit_on_last_window_closed_ = QGuiApplication::quitOnLastWindowClosed();
  QGuiApplication::setQuitOnLastWindowClosed(false);
  usable_ = true;
}

QtSession::~QtSession() {
  if (!usable_) return;
  // A nested session saved false and puts back false; the outermost restores the host's value.
  QGuiApplication::setQuitOnLastWindowClosed(saved_quit_on_last_window_closed_);
  if (own_app_) {
    // lock_ is still held here, so no other thread can start a session during teardown.
    own_app_.reset();
    std::setlocale(LC_ALL, saved_locale_.c_str());
  }
}

}  // namespace bitmorph::dialog
