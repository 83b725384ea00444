// display_probe: picks the Qt platform for a QApplication of the module's own, without Qt.
//
//   ChooseDisplayPlatform()  the platform argument to start Qt with, or empty for none
//
// Notes
//  1. QGuiApplication aborts the process when its platform plugin cannot be loaded or cannot
//     reach its display. So before one is created, every candidate is checked the way the
//     plugin would fail: the X display is opened and closed again with libxcb (loaded at run
//     time, so the module does not depend on it), the Wayland socket is connected, and the
//     plugin file is loaded.
//  2. Candidates: the entries of QT_QPA_PLATFORM ("a;b", each "name[:options]") when it is
//     set, else "xcb" when DISPLAY is set and "wayland" when WAYLAND_DISPLAY is set (Wayland
//     first when XDG_SESSION_TYPE says so). The first that passes wins.
//  3. "offscreen", "minimal" and "minimalegl" never pass: a modal dialog there has no user to
//     close it and would block the host for good.
#pragma once

#include <string>

namespace bitmorph::dialog {

// The QT_QPA_PLATFORM entry or plugin name to pass as "-platform", or "" when no display that
// a user can see can be opened. Reads the environment; changes nothing.
std::string ChooseDisplayPlatform();

}  // namespace bitmorph::dialog
