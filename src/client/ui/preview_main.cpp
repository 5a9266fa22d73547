// Shows the client's windows with sample data and no relay, in one of a few states, so that
// their look can be checked by eye or in a screenshot.
//
//   client_ui_preview [share|online|session|connect|loader|stuck|dialog|nologo]
//   client_ui_preview probe   prints where the main window and the approval dialog land on
//                             this display, answers the dialog and exits (used by tests)
#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <cstdio>
#include <string>

#include "approval_dialog.h"
#include "artwork.h"
#include "host_view.h"
#include "loader.h"
#include "main_window.h"

namespace {

// Answers every host action by printing its name on a line of its own, so whoever reads stdout can
// see which controls fired.
class PrintingActions : public tolvane::client::HostActions {
 public:
  void toggle_host() override { std::puts("toggle_host"); }
  void host_send_chat() override { std::puts("host_send_chat"); }
  void save_relay_setting() override { std::puts("save_relay_setting"); }
  void manage_trusted_devices() override { std::puts("manage_trusted_devices"); }
  void shutdown() override { std::puts("shutdown"); }
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  using namespace tolvane::client;
  // With no argument the preview shows the share state; an unknown state name still opens the
  // window, but no branch in the timer below matches it.
  const std::string state = argc > 1 ? argv[1] : "share";

  WindowInit init;
  init.device_id = "012345678";
  init.one_time_key = "K7Q2ZD";
  init.relay = "wss://relay.example.net/relay";
  // The nologo state points the assets at a path that does not exist, to show the window when its
  // artwork cannot be loaded.
  init.assets_dir = state == "nologo" ? "/nonexistent" : tolvane::client::ui::default_assets_dir().toStdString();
  PrintingActions actions;
  auto window = make_client_window(init, actions);
  auto* main = static_cast<ui::MainWindow*>(window->widget());
  window->show_window();

  if (state == "probe") {
    auto print_rect = [](const char* what, const QRect& r) {
      std::printf("%s %d %d %d %d\n", what, r.x(), r.y(), r.width(), r.height());
    };
    // Geometry is read 1500 ms after the window is shown; window and main may be captured by
    // reference because app.exec() runs inside this same scope.
    QTimer::singleShot(1500, main, [&, print_rect] {
      print_rect("screen", main->screen()->geometry());
      print_rect("window", main->geometry());
      // Answer the dialog the way a person would, once its modal loop runs.
      QTimer::singleShot(300, main, [print_rect] {
        auto* dialog = qobject_cast<ui::ApprovalDialog*>(QApplication::activeModalWidget());
        // With no modal dialog up, the preview prints "no dialog" and exits with status 1, which a
        // test can detect.
        if (!dialog) {
          std::puts("no dialog");
          std::fflush(stdout);
          QCoreApplication::exit(1);
          return;
        }
        print_rect("dialog", dialog->geometry());
        dialog->option("files")->click();
        dialog->allow_button()->click();
      });
      // Blocks in the dialog's modal loop until the nested timer clicks allow; an empty optional
      // is printed as "decision none".
      auto decision = window->approval_prompt().ask_session_permissions();
      if (decision)
        std::printf("decision files=%d audio=%d keep=%d trust=%d\n", decision->permissions.files,
                    decision->permissions.audio, decision->keep_approved, decision->trust_device);
      else
        std::puts("decision none");
      std::fflush(stdout);
      main->close();
    });
    return app.exec();
  }

  // Each state applies its sample data once the window has been up for 1500 ms; online and session
  // share the online toggle, and session then overwrites the host status with Connected.
  QTimer::singleShot(1500, main, [&] {
    if (state == "online" || state == "session") {
      window->set_host_toggle(HostToggleLook::kOnline);
      window->set_host_status("● Online · Internet relay", ColorRole::kGood);
    }
    if (state == "session") {
      window->set_active_banner(
          "● REMOTE CONTROL ACTIVE  ·  You are always in control  ·  Stop sharing ends it instantly");
      window->set_host_status("● Connected", ColorRole::kGood);
      window->set_host_chat_line("Remote: Hi, I can see your screen now. Shall I open the printer settings?");
    }
    if (state == "connect") {
      main->show_panel("connect");
      window->set_viewer_status("Ready when you are.", ColorRole::kMuted);
    }
    // The stuck state sets the loader's dismiss delay to 200 ms before showing the same loader as
    // the loader state.
    if (state == "stuck") main->loader()->set_dismiss_after_ms(200);
    if (state == "loader" || state == "nologo" || state == "stuck")
      window->show_loader("Verifying remote request…", 44);
    if (state == "dialog") {
      window->set_host_toggle(HostToggleLook::kOnline);
      window->set_host_status("Authenticating connection request...", std::nullopt);
      window->show_loader("Verifying remote request…", 44);
      // The prompt opens 300 ms later on top of the loader at 44 percent, and the loader is hidden
      // only after the prompt returns, whether allowed or denied.
      QTimer::singleShot(300, main, [&] {
        auto decision = window->approval_prompt().ask_session_permissions();
        if (decision)
          std::printf("allow control=%d chat=%d files=%d audio=%d keep=%d trust=%d\n",
                      decision->permissions.control, decision->permissions.chat,
                      decision->permissions.files, decision->permissions.audio,
                      decision->keep_approved, decision->trust_device);
        else
          std::puts("deny");
        window->hide_loader();
      });
    }
    std::fflush(stdout);
  });
  return app.exec();
}
