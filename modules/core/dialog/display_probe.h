// display_probe: picks the Qt platform for a QApplication of the module's own, without Qt.
//
//   ChooseDisplayPlatform()  the platform to start Qt with, or none; keeps the probe open
//
// Notes
//  1. QGuiApplication aborts the process when its platform plugin cannot be loaded or cannot
//     reach its display. So before one is created, every candidate is checked the way the
//     plugin would fail: the X display is opened with libxcb (loaded at run time, so the
//     module does not depend on it), the Wayland socket is connected, and the plugin file is
//     loaded. An "xcb" entry's own "display=" option is not read; DISPLAY is probed.
//  2. Candidates: the entries of QT_QPA_PLATFORM ("a;b", each "name[:options]") when it is
//     set, else "xcb" when DISPLAY is set and "wayland" when WAYLAND_DISPLAY is set (Wayland
//     first when XDG_SESSION_TYPE says so). The first that passes wins.
//  3. "offscreen", "minimal" and "minimalegl" never pass: a modal dialog there has no user to
//     close it and would block the host for good.
//  4. An X server resets when its last client leaves, and refuses connections for a moment
//     while it does (one of the dialog's own applications may just have left). So the probe
//     retries a few times, and its connection stays open until Qt has made its own: were it
//     the last client, closing it would reset the server under Qt's feet.
#pragma once

#include <memory>
#include <string>

namespace bitmorph::dialog {

struct DisplayChoice {
  std::string platform;              // for "-platform"; "" when no display can be opened
  std::shared_ptr<void> probe_open;  // the probe's display connection; release it once Qt
                                     // has opened its own
};

// Picks the first candidate whose display opens and whose plugin loads. Reads the environment.
DisplayChoice ChooseDisplayPlatform();

}  // namespace bitmorph::dialog
