// dialog: the module's only window and message box, with no toolkit types in the interface.
//
//   RunSettingsDialog()  shows the settings dialog modally on a record and tells how it closed
//   ShowMessage()        shows the plain modal message box, or writes to stderr without a display
//
// Notes
//  1. Both run on the calling thread. A QApplication of the host is used when there is one and
//     the call comes on its thread; otherwise one is created for the modal loop and destroyed
//     afterwards, and the process locale that Qt's start-up changes is put back.
//  2. Qt is never asked to open a display that cannot be opened (Qt would abort the host): the
//     platform is chosen and probed first (display_probe.h). Without a display that a user can
//     see (no DISPLAY / WAYLAND_DISPLAY, a dead display, or only the offscreen platform) the
//     dialog reports `unavailable` and the message goes to stderr.
//  3. Neither function throws.
#pragma once

#include <string>

#include "base/filtersettings.h"

namespace bitmorph::dialog {

enum class SettingsResult { applied, cancelled, unavailable };

// Edits `record.iterations_limit` and `record.alternating` in place while the dialog is open.
// applied: closed with Apply; cancelled: closed any other way; unavailable: no dialog could be
// shown. The caller keeps the values only on `applied`.
SettingsResult RunSettingsDialog(filtersettings& record);

// Shows `text` alone in a modal box with one button and waits until it is dismissed. Without a
// display it writes `text` as UTF-8 and a newline to stderr instead.
void ShowMessage(const std::u16string& text);

}  // namespace bitmorph::dialog
