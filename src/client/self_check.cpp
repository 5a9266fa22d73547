/*
 * Checks in order the X display, a Qt screen and a window that can be shown, the TLS trust store,
 * the settings directory and capture, stopping at the first failure. A failure prints one line and
 * returns 1; success prints "ok" and returns 0, and both flush stdout before returning.
 */
#include "self_check.h"

#include <QApplication>
#include <QScreen>
#include <QWidget>
#include <cstdio>
#include <string>

#include "identity_store.h"
#include "relay_client.h"
#include "tolvane/capture/self_check.h"
#include "tolvane/platform/desktop.h"

namespace tolvane::client {
namespace {

int fail(const std::string& what) {
  std::printf("%s\n", what.c_str());
  std::fflush(stdout);
  return 1;
}

}  // namespace

int run_self_check(int argc, char** argv) {
  // The display first: without it the toolkit would abort with a less useful message.
  std::string error;
  if (!platform::Desktop::create(&error)) return fail("X display: " + error);

  QApplication qt_app(argc, argv);
  if (!QGuiApplication::primaryScreen()) return fail("Qt platform " + QGuiApplication::platformName().toStdString() + ": no screen");
  {
    QWidget probe;
    probe.resize(64, 64);
    probe.show();
    // Lets the show request be handled before isVisible is checked.
    QApplication::processEvents();
    if (!probe.isVisible()) return fail("Qt widgets: a window could not be shown");
  }

  if (auto tls = check_tls_setup()) return fail(*tls);
  if (auto dir = SettingsStore(SettingsStore::default_dir()).ensure_dir()) return fail("settings directory: " + *dir);
  if (auto capture = capture::capture_self_check()) return fail(*capture);

  std::printf("ok\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace tolvane::client
