// display_probe: checks the display and the platform plugin before Qt is allowed to try.
//
//   ChooseDisplayPlatform()
//   (static) OpenXDisplay, WaylandSocketConnects, PlatformPluginLoads, CandidatePasses
//
// Notes
//  1. libxcb is opened with dlopen: if it is missing, Qt's xcb plugin cannot load either, and
//     the probe fails in order.
//  2. A loaded platform plugin stays loaded (QPluginLoader's destructor does not unload it);
//     Qt keeps its platform plugins loaded for the life of the process anyway.
#include "modules/core/dialog/display_probe.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QPluginLoader>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace bitmorph::dialog {
namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// An open connection to the X server named by DISPLAY (authorisation passed), or null.
std::shared_ptr<void> OpenXDisplay() {
  if (Env("DISPLAY").empty()) return nullptr;
  void* xcb = dlopen("libxcb.so.1", RTLD_LAZY | RTLD_LOCAL);
  if (!xcb) return nullptr;
  using Connect = void* (*)(const char*, int*);
  using HasError = int (*)(void*);
  using Disconnect = void (*)(void*);
  auto connect = reinterpret_cast<Connect>(dlsym(xcb, "xcb_connect"));
  auto has_error = reinterpret_cast<HasError>(dlsym(xcb, "xcb_connection_has_error"));
  auto disconnect = reinterpret_cast<Disconnect>(dlsym(xcb, "xcb_disconnect"));
  if (connect && has_error && disconnect) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (attempt > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a resetting server
      }
      // xcb_connect never returns null: a failed connection is an error object to free.
      void* connection = connect(nullptr, nullptr);
      if (has_error(connection) == 0) {
        return std::shared_ptr<void>(connection, [xcb, disconnect](void* open) {
          disconnect(open);
          dlclose(xcb);
        });
      }
      disconnect(connection);
    }
  }
  dlclose(xcb);
  return nullptr;
}

// True when the compositor's socket ($XDG_RUNTIME_DIR/$WAYLAND_DISPLAY) accepts a connection.
bool WaylandSocketConnects() {
  if (!Env("WAYLAND_SOCKET").empty()) return true;  // a connected socket handed down to us
  std::string path = Env("WAYLAND_DISPLAY");
  if (path.empty()) path = "wayland-0";
  if (path.front() != '/') {
    const std::string runtime_dir = Env("XDG_RUNTIME_DIR");
    if (runtime_dir.empty()) return false;
    path = runtime_dir + "/" + path;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool connects = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connects;
}

// True when a platform plugin with the key `name` is found where Qt looks and loads.
bool PlatformPluginLoads(const QString& name) {
  QStringList folders;
  const QString own_path = qEnvironmentVariable("QT_QPA_PLATFORM_PLUGIN_PATH");
  if (!own_path.isEmpty()) folders << own_path;
  for (const QString& library_path : QCoreApplication::libraryPaths())
    folders << library_path + QStringLiteral("/platforms");
  for (const QString& folder : folders) {
    const QDir dir(folder);
    for (const QString& file : dir.entryList(QDir::Files)) {
      QPluginLoader loader(dir.absoluteFilePath(file));
      const QJsonArray keys = loader.metaData()
                                  .value(QStringLiteral("MetaData"))
                                  .toObject()
                                  .value(QStringLiteral("Keys"))
                                  .toArray();
      for (const auto& key : keys) {
        if (key.toString().compare(name, Qt::CaseInsensitive) == 0 && loader.load()) return true;
      }
    }
  }
  return false;
}

// `entry` is "name" or "name:options", as in QT_QPA_PLATFORM. Fills `choice` when it passes.
bool CandidatePasses(const std::string& entry, DisplayChoice& choice) {
  const QString name = QString::fromStdString(entry.substr(0, entry.find(':'))).trimmed();
  if (name.isEmpty()) return false;
  for (const char* headless : {"offscreen", "minimal", "minimalegl"}) {
    if (name.compare(QLatin1String(headless), Qt::CaseInsensitive) == 0) return false;
  }
  std::shared_ptr<void> probe_open;
  if (name.compare(QLatin1String("xcb"), Qt::CaseInsensitive) == 0) {
    probe_open = OpenXDisplay();
    if (!probe_open) return false;
  }
  if (name.startsWith(QLatin1String("wayland"), Qt::CaseInsensitive) && !WaylandSocketConnects())
    return false;
  if (!PlatformPluginLoads(name)) return false;
  choice = DisplayChoice{entry, std::move(probe_open)};
  return true;
}

}  // namespace

DisplayChoice ChooseDisplayPlatform() {
  std::vector<std::string> candidates;
  const std::string requested = Env("QT_QPA_PLATFORM");
  if (!requested.empty()) {
    size_t start = 0;
    while (start <= requested.size()) {
      const size_t end = std::min(requested.find(';', start), requested.size());
      candidates.push_back(requested.substr(start, end - start));
      start = end + 1;
    }
  } else {
    const bool x = !Env("DISPLAY").empty();
    const bool wayland = !Env("WAYLAND_DISPLAY").empty();
    const bool wayland_session = Env("XDG_SESSION_TYPE") == "wayland";
    if (wayland && wayland_session) candidates.push_back("wayland");
    if (x) candidates.push_back("xcb");
    if (wayland && !wayland_session) candidates.push_back("wayland");
  }
  DisplayChoice choice;
  for (const std::string& candidate : candidates) {
    if (CandidatePasses(candidate, choice)) break;
  }
  return choice;
}

}  // namespace bitmorph::dialog
