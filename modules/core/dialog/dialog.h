// dialog: how a filter's settings window and the module's message box reach the toolkit, with
// no toolkit types in the interface.
//
//   RunModalSettings()  runs a filter's modal settings form and tells how it closed
//   ShowMessage()       shows the plain modal message box, or writes to stderr without a display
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

#include <functional>
#include <string>

namespace bitmorph::dialog {

enum class SettingsResult { applied, cancelled, unavailable };

// Calls `show_form` while a window can be shown on this thread; it builds the filter's form,
// runs it modally and returns true when the form closed with Apply. applied / cancelled follow
// that answer; unavailable: no window could be shown, or `show_form` threw.
SettingsResult RunModalSettings(const std::function<bool()>& show_form);

// Shows `text` alone in a modal box with one button and waits until it is dismissed. Without a
// display it writes `text` as UTF-8 and a newline to stderr instead.
void ShowMessage(const std::u16string& text);

}  // namespace bitmorph::dialog
