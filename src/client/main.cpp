// The desktop client: the window loop on the main thread, everything else behind the core.
#include <QApplication>
#include <cstdio>
#include <string_view>

#include "capture_stream.h"
#include "client_config.h"
#include "identity_store.h"
#include "qt_timers.h"
#include "relay_client.h"
#include "self_check.h"
#include "tolvane/common/settings.h"
#include "tolvane_app.h"

using namespace tolvane;
using namespace tolvane::client;

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--self-check") return run_self_check(argc, argv);

  ClientEnv env;
  try {
    env = ClientEnv::from_environment();
  } catch (const settings::SettingError& e) {
    std::fprintf(stderr, "client: %s\n", e.what());
    return 2;
  }
  auto store = std::make_shared<SettingsStore>(SettingsStore::default_dir());
  if (auto error = store->ensure_dir()) {
    std::fprintf(stderr, "client: cannot create the settings directory: %s\n", error->c_str());
    return 2;
  }

  QApplication qt_app(argc, argv);

  // Without XTest the host still shares its screen; the viewer's input is then not applied.
  std::string injector_error;
  platform::InputInjector::Options injector_options;
  injector_options.pause_seconds = 0.01;
  injector_options.fail_safe = true;
  auto injector = platform::InputInjector::create(injector_options, &injector_error);

  QtTimers timers;
  AppDeps deps;
  deps.env = env;
  deps.store = store;
  deps.timers = &timers;
  deps.make_relay = &RelayClient::make;
  deps.make_stream = capture_stream_factory(capture::Backend::x11(), injector.get());
  auto app = std::make_unique<TolvaneApp>(std::move(deps));

  WindowInit init = app->window_init();
  init.assets_dir = QCoreApplication::applicationDirPath().toStdString() + "/assets";
  auto window = make_client_window(init, *app);
  app->attach_view(window.get(), &window->approval_prompt());
  window->show_window();
  app->start_pump();

  int status = qt_app.exec();
  app->shutdown();  // in case the loop ended some other way than by closing the window
  app->wait_connections_closed(std::chrono::seconds(2));
  window.reset();
  app.reset();
  return status;
}
