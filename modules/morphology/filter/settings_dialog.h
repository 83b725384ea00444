// settings_dialog: the erosion/dilation filter's settings window on a record.
//
//   RunSettingsDialog()  shows the settings form modally (modules/core/dialog/dialog.h, notes
//                        1 to 3) and tells how it closed
#pragma once

#include "modules/core/base/filtersettings.h"
#include "modules/core/dialog/dialog.h"

namespace bitmorph::dialog {

// Edits `record.iterations_limit` and `record.alternating` in place while the dialog is open.
// applied: closed with Apply; cancelled: closed any other way; unavailable: no dialog could be
// shown. The caller keeps the values only on `applied`. Never throws.
SettingsResult RunSettingsDialog(filtersettings& record);

}  // namespace bitmorph::dialog
