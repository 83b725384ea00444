// dialog: the two calls a filter makes into the toolkit.
//
//   RunModalSettings, ShowMessage
//
// Notes
//  1. Nothing may leave these functions: Qt is not exception-safe across its event loop, and
//     the plug-in's callers sit on a C boundary. Any failure counts as "no dialog".
#include "modules/core/dialog/dialog.h"

#include <QMessageBox>
#include <cstdio>

#include "modules/core/dialog/qt_session.h"

namespace bitmorph::dialog {
namespace {

void WriteToStderr(const std::u16string& text) {
  try {
    const QByteArray utf8 = QString::fromStdU16String(text).toUtf8();
    std::fwrite(utf8.constData(), 1, static_cast<size_t>(utf8.size()), stderr);
  } catch (...) {
  }
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace

SettingsResult RunModalSettings(const std::function<bool()>& show_form) {
  try {
    QtSession session;
    if (!session.usable()) return SettingsResult::unavailable;
    return show_form() ? SettingsResult::applied : SettingsResult::cancelled;
  } catch (...) {
    return SettingsResult::unavailable;
  }
}

void ShowMessage(const std::u16string& text) {
  try {
    QtSession session;
    if (session.usable()) {
      QMessageBox box(QMessageBox::NoIcon, QString(), QString::fromStdU16String(text),
                      QMessageBox::Ok);
      box.setTextFormat(Qt::PlainText);
      box.exec();
      return;
    }
  } catch (...) {
  }
  WriteToStderr(text);
}

}  // namespace bitmorph::dialog
