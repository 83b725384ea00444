// dialog_display_child: calls the dialog and the message box the way the plug-in does, in a
// process that has no QApplication of its own. dialog_display_test runs it with the
// environment of each case and reads what it prints on stdout:
//   result=<applied|cancelled|unavailable> limit=<L> alternating=<A>
//   platform=<the platform the dialog ran on, or none> locale=<LC_ALL afterwards> app_left=<0|1>
//
// Usage: dialog_display_child <mode>
//   quiet: no display is expected; nothing may be shown.
//   apply: a real display is expected. A start-up hook, run when the dialog creates its
//          application, presses Right on the scroll bar, clicks the check box and clicks
//          Apply, then dismisses the message box with a click on its button.
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "modules/morphology/filter/settings_dialog.h"
#include "modules/morphology/filter/settings_form.h"

namespace {

bool automate = false;
std::string platform = "none";
std::string form_seen = "none";     // "<width>x<height> centred" of the dialog on screen
std::string message_seen = "none";  // the text of the message box

void Fail(const char* what) {
  std::fprintf(stderr, "dialog_display_child: %s\n", what);
  std::fflush(stderr);
  _exit(3);
}

// Acts on the modal window like a user; runs inside the modal loop.
void ActOnModalWindow() {
  QWidget* modal = QApplication::activeModalWidget();
  if (!modal) return QTimer::singleShot(10, ActOnModalWindow);  // not up yet
  if (!QTest::qWaitForWindowExposed(modal)) Fail("the window was never exposed");
  if (auto* form = dynamic_cast<SettingsForm*>(modal)) {
    // Qt centres the window with room for a title bar that it has to guess without a window
    // manager, so the client area sits a few dozen pixels above the middle.
    const QRect client = form->windowHandle()->geometry();
    const QPoint off_centre = client.center() - form->screen()->geometry().center();
    const bool centred = std::abs(off_centre.x()) <= 50 && std::abs(off_centre.y()) <= 50;
    form_seen = std::to_string(client.width()) + "x" + std::to_string(client.height()) +
                (centred ? " centred" : " off-centre");
    QTest::keyClick(form->HScrollBarIterations, Qt::Key_Right);
    QTest::mouseClick(form->CheckBoxAlternate, Qt::LeftButton, {}, QPoint(6, 8));
    QTest::mouseClick(form->ButtonApply, Qt::LeftButton);
  } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
    message_seen = box->text().toStdString();
    if (box->buttons().size() != 1) Fail("the message box has more than one button");
    QTest::mouseClick(box->buttons().front(), Qt::LeftButton);
  } else {
    Fail("an unexpected modal window");
  }
}

// Runs in every QApplication constructor; the dialog creates its own application.
void OnApplicationStart() {
  platform = QGuiApplication::platformName().toStdString();
  if (automate) QTimer::singleShot(0, ActOnModalWindow);
}
Q_COREAPP_STARTUP_FUNCTION(OnApplicationStart)

const char* ResultName(bitmorph::dialog::SettingsResult result) {
  switch (result) {
    case bitmorph::dialog::SettingsResult::applied:
      return "applied";
    case bitmorph::dialog::SettingsResult::cancelled:
      return "cancelled";
    case bitmorph::dialog::SettingsResult::unavailable:
      return "unavailable";
  }
  return "?";
}

}  // namespace

// Read by LeakSanitizer in sanitizer builds, unused otherwise: libdbus, which Qt's xcb
// platform uses, keeps an allocation for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\n";
}

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "quiet") != 0 && std::strcmp(argv[1], "apply") != 0)) {
    std::fprintf(stderr, "usage: dialog_display_child quiet|apply\n");
    return 2;
  }
  automate = std::strcmp(argv[1], "apply") == 0;
  alarm(60);  // a window that nobody closes must not hang the test run

  filtersettings record;
  record.iterations_limit = -3;
  record.alternating = 1;
  const auto result = bitmorph::dialog::RunSettingsDialog(record);
  bitmorph::dialog::ShowMessage(u"XmlToMyStruct - 0 - True (Erózió)");

  const char* locale = std::setlocale(LC_ALL, nullptr);
  std::printf("result=%s limit=%d alternating=%d\n", ResultName(result), record.iterations_limit,
              record.alternating);
  std::printf("platform=%s locale=%s app_left=%d\n", platform.c_str(), locale ? locale : "?",
              QCoreApplication::instance() != nullptr);
  std::printf("form=%s\nmessage=%s\n", form_seen.c_str(), message_seen.c_str());
  return 0;
}
