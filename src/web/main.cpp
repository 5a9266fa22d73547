/*
 * Starts the web viewer: reads its settings, binds the server on the configured port, prints the
 * listening line and serves until the process is killed. A settings error exits with status 2, a
 * failure to bind with status 1.
 */
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <system_error>

#include "tolvane/common/protocol.h"
#include "tolvane/common/settings.h"
#include "tolvane/web/server.h"
#include "tolvane/web/service.h"
#include "tolvane/web/web_settings.h"

int main() {
  // Writing to a socket the client has closed then returns an error that write_all checks, instead
  // of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  tolvane::web::WebSettings settings;
  try {
    settings = tolvane::web::read_web_settings();
  } catch (const tolvane::settings::SettingError& e) {
    std::cerr << "web_server: " << e.what() << std::endl;
    return 2;
  }
  try {
    tolvane::web::Server server(settings, tolvane::web::default_web_root());
    std::cout << "Tolvane Space v" << tolvane::kVersion << " web viewer listening on http://0.0.0.0:"
              << server.port() << std::endl;
    server.run();
  } catch (const std::system_error& e) {
    std::cerr << "web_server: cannot listen on port " << settings.web_port << ": " << e.code().message()
              << std::endl;
    return 1;
  }
}
