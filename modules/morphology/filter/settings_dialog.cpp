/*
 * Passes RunModalSettings a callback that builds the form, runs it until closed and returns true
 * after Apply.
 */
#include "modules/morphology/filter/settings_dialog.h"

#include "modules/morphology/filter/settings_form.h"

namespace bitmorph::dialog {

SettingsResult RunSettingsDialog(filtersettings& record) {
  return RunModalSettings([&record] {
    SettingsForm form(&record);
    form.exec();
    return !form.FilterCancelled;
  });
}

}  // namespace bitmorph::dialog
