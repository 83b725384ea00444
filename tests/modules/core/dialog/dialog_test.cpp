// Tests of RunSettingsDialog and ShowMessage inside a host that has its own QApplication.
#include "modules/morphology/filter/settings_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <functional>

#include "modules/morphology/filter/settings_form.h"
#include "tests/support/qt_application_env.h"

namespace {

using bitmorph::dialog::RunSettingsDialog;
using bitmorph::dialog::SettingsResult;
using bitmorph::dialog::ShowMessage;

// Runs `act` on the modal window once the modal loop is up, as a user would.
void WhenModalOpens(std::function<void(QWidget*)> act) {
  // The zero timer only queues the work: it fires when an event loop next runs, which is the one
  // inside the blocking call the test makes afterwards, so this must be called before that call.
  QTimer::singleShot(0, [act] {
    QWidget* modal = QApplication::activeModalWidget();
    ASSERT_NE(modal, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(modal));
    act(modal);
    // A window left open would block the test for good.
    if (modal->isVisible()) {
      // This is also reached when an ASSERT in `act` fails, since that returns from `act` alone;
      // closing the window lets the blocked call return.
      ADD_FAILURE() << "the modal window is still open";
      modal->close();
    }
  });
}

TEST(RunSettingsDialog, OnTheHostsApplicationReportsHowItClosed) {
  struct Closing {
    const char* name;
    std::function<void(SettingsForm*)> close;
    SettingsResult result;
  };
  const Closing closings[] = {
      {"apply", [](SettingsForm* f) { QTest::mouseClick(f->ButtonApply, Qt::LeftButton); },
       SettingsResult::applied},
      {"cancel", [](SettingsForm* f) { QTest::mouseClick(f->ButtonCancel, Qt::LeftButton); },
       SettingsResult::cancelled},
      {"close_box", [](SettingsForm* f) { f->close(); }, SettingsResult::cancelled},
  };
  for (const Closing& closing : closings) {
    SCOPED_TRACE(closing.name);
    // Set anew for each case, so that the check after the dialog compares against a known value.
    QApplication::setQuitOnLastWindowClosed(true);
    filtersettings record;
    record.iterations_limit = -3;
    record.alternating = 1;
    // Capturing by reference holds because the dialog runs and closes within this iteration.
    WhenModalOpens([&closing](QWidget* modal) {
      auto* form = dynamic_cast<SettingsForm*>(modal);
      ASSERT_NE(form, nullptr);
      EXPECT_TRUE(form->isModal());
      // One step left takes the limit from -3 to -4 before the form closes, so the cancelled cases
      // show the edit too.
      QTest::keyClick(form->HScrollBarIterations, Qt::Key_Left);
      closing.close(form);
    });
    EXPECT_EQ(RunSettingsDialog(record), closing.result);
    EXPECT_EQ(record.iterations_limit, -4);  // edited in place; the caller decides
    EXPECT_EQ(record.alternating, 1);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(QApplication::quitOnLastWindowClosed());  // the host's setting is back
  }
}

TEST(ShowMessage, ShowsThePlainTextAloneWithOneButton) {
  // The tags would vanish from view if the box took the text as rich text, and the accented
  // letters exercise the UTF-16 conversion.
  const std::u16string text = u"XmlToMyStruct - 0 - True <b>Erózió</b>";
  // Set only once the handler has found a message box; without it, a call that opened no window
  // would pass unnoticed.
  bool seen = false;
  WhenModalOpens([&](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    ASSERT_NE(box, nullptr);
    seen = true;
    EXPECT_EQ(box->text(), QString::fromStdU16String(text));
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_TRUE(box->windowTitle().isEmpty());
    EXPECT_EQ(box->icon(), QMessageBox::NoIcon);
    // An ASSERT, because front() on an empty list is undefined.
    ASSERT_EQ(box->buttons().size(), 1);
    QTest::mouseClick(box->buttons().front(), Qt::LeftButton);
  });
  ShowMessage(text);
  EXPECT_TRUE(seen);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

}  // namespace
