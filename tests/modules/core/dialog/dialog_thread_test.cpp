// Tests of RunSettingsDialog and ShowMessage called from a thread that is not the host
// application's. Kept apart from dialog_test so that the TSan pass sees no window: Qt's own
// uninstrumented threads for windows and fonts would drown it in false reports.
#include <gtest/gtest.h>

#include <QApplication>
#include <thread>

#include "modules/morphology/filter/settings_dialog.h"
#include "tests/support/qt_application_env.h"

namespace {

using bitmorph::dialog::RunSettingsDialog;
using bitmorph::dialog::SettingsResult;
using bitmorph::dialog::ShowMessage;

// From a thread other than the application's, widgets must not be made: no dialog, and the
// message goes to stderr.
TEST(DialogOffTheApplicationThread, IsUnavailableAndTheMessageGoesToStderr) {
  filtersettings record;
  record.iterations_limit = 7;
  SettingsResult result = SettingsResult::applied;
  testing::internal::CaptureStderr();
  std::thread other([&] {
    result = RunSettingsDialog(record);
    ShowMessage(u"XmlToMyStruct - 1 - False");
  });
  other.join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "XmlToMyStruct - 1 - False\n");
  EXPECT_EQ(result, SettingsResult::unavailable);
  EXPECT_EQ(record.iterations_limit, 7);
}

}  // namespace
