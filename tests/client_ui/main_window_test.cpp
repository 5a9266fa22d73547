/*
 * Tests the client main window that make_client_window builds, with CountingActions standing in
 * for the core so that each control's effect shows up as a counted HostActions call. Fixture fills
 * a WindowInit with fixed codes, shows the window at 1280 x 820 and lets events run; tests then
 * find widgets by object name. The tests cover the shown codes and their plain clipboard copies,
 * the palette colours of the toggle and status lines, tab switching, and the loader overlay. For
 * the loader they check clamping, animation, click blocking and the dismiss control, and also a
 * window built without a logo.
 */
#include "main_window.h"

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "loader.h"
#include "palette.h"

namespace tolvane::client::ui {
namespace {

// std::map's operator[] starts an unseen name at zero, so reading the count of an action that was
// never called gives 0.
struct CountingActions : HostActions {
  std::map<std::string, int> calls;
  void toggle_host() override { ++calls["toggle_host"]; }
  void host_send_chat() override { ++calls["host_send_chat"]; }
  void save_relay_setting() override { ++calls["save_relay_setting"]; }
  void manage_trusted_devices() override { ++calls["manage_trusted_devices"]; }
  void shutdown() override { ++calls["shutdown"]; }
};

QString shipped_assets() { return QDir(QCoreApplication::applicationDirPath()).filePath("assets"); }

struct Fixture {
  // The defaults give the shipped assets and LAN mode off. Passing a missing directory builds a
  // window without the logo.
  explicit Fixture(const QString& assets = shipped_assets(), bool lan_mode = false) {
    WindowInit init;
    init.device_id = "012345678";
    init.one_time_key = "K7Q2ZD";
    init.relay = "ws://127.0.0.1:8792";
    init.lan_mode = lan_mode;
    init.assets_dir = assets.toStdString();
    window = make_client_window(init, actions);
    // The cast to MainWindow reaches the accessors these tests use, such as loader() and
    // current_panel().
    main = static_cast<MainWindow*>(window->widget());
    main->resize(1280, 820);
    main->show();
    // Letting queued events run makes the show and the layout take effect before sizes, visibility
    // and geometry are checked.
    QApplication::processEvents();
  }
  template <class T>
  T* child(const char* name) {
    T* found = main->findChild<T*>(QString::fromLatin1(name));
    // EXPECT rather than ASSERT: a missing child records a failure that names it, and the helper
    // returns null.
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  CountingActions actions;
  std::unique_ptr<ClientWindow> window;
  MainWindow* main = nullptr;
};

QColor text_color(QWidget* w) {
  // Polishing applies the widget's style first, so the palette read afterwards holds the colour
  // that is actually used.
  w->ensurePolished();
  return w->palette().color(w->foregroundRole());
}

TEST(MainWindow, ShowsTheCodesAndCopiesThemPlain) {
  // The nine digits are grouped in threes for display; the copy buttons below put the ungrouped
  // form on the clipboard.
  EXPECT_EQ(format_id("012345678"), "012 345 678");
  Fixture f;
  EXPECT_EQ(f.main->windowTitle(), "Tolvane 0.8.0");
  EXPECT_EQ(f.main->minimumSize(), QSize(980, 680));
  EXPECT_EQ(f.child<QLabel>("device_id_label")->text(), "012 345 678");
  EXPECT_EQ(f.child<QLabel>("one_time_key_label")->text(), "K7Q2ZD");
  EXPECT_EQ(f.child<QLineEdit>("relay_field")->text(), "ws://127.0.0.1:8792");

  QTest::mouseClick(f.child<QPushButton>("copy_id"), Qt::LeftButton);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "012345678");
  QTest::mouseClick(f.child<QPushButton>("copy_key"), Qt::LeftButton);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "K7Q2ZD");
}

TEST(MainWindow, HostToggleLooks) {
  Fixture f;
  auto* toggle = f.child<QPushButton>("host_toggle");
  auto* chip = f.child<QLabel>("online_chip");
  struct Case {
    HostToggleLook look;
    const char* text;
    bool enabled;
    const char* chip;
    QColor chip_color;
  };
  // Connecting keeps the chip of the look before it (here: online, then offline).
  const Case cases[] = {
      {HostToggleLook::kOnline, "Go offline", true, "● Space online", colors::good},
      {HostToggleLook::kConnecting, "Connecting…", false, "● Space online", colors::good},
      {HostToggleLook::kOffline, "Go online  →", true, "● Offline", colors::muted},
      {HostToggleLook::kConnecting, "Connecting…", false, "● Offline", colors::muted},
  };
  // The looks are applied in table order, so each kConnecting case checks the chip left by the
  // look just before it.
  for (const Case& c : cases) {
    f.window->set_host_toggle(c.look);
    EXPECT_EQ(toggle->text(), QString::fromUtf8(c.text));
    EXPECT_EQ(toggle->isEnabled(), c.enabled) << c.text;
    EXPECT_EQ(chip->text(), QString::fromUtf8(c.chip)) << c.text;
    EXPECT_EQ(text_color(chip), c.chip_color) << c.text;
  }
}

TEST(MainWindow, StatusLinesTakeThePaletteColourOrKeepTheirs) {
  Fixture f;
  auto* host = f.child<QLabel>("host_status");
  auto* viewer = f.child<QLabel>("viewer_status");
  // These are the states before any setter is called.
  EXPECT_EQ(host->text(), "● Offline");
  EXPECT_EQ(text_color(host), colors::muted);
  EXPECT_EQ(viewer->text(), "Ready when you are.");
  struct Case {
    const char* text;
    std::optional<ColorRole> role;
    QColor expected;
  };
  // With no role given, the colour comes from the text itself: "Authenticating…" gets warn and
  // "Capture error" gets danger.
  const Case cases[] = {
      {"● Relay connected · registering device…", ColorRole::kWarn, colors::warn},
      {"Authenticating connection request...", std::nullopt, colors::warn},
      {"● Connected", ColorRole::kGood, colors::good},
      {"● Offline · disconnected", ColorRole::kDanger, colors::danger},
      {"Capture error: gone", std::nullopt, colors::danger},
      {"● Offline", ColorRole::kMuted, colors::muted},
  };
  for (const Case& c : cases) {
    f.window->set_host_status(c.text, c.role);
    EXPECT_EQ(host->text(), QString::fromUtf8(c.text));
    EXPECT_EQ(text_color(host), c.expected) << c.text;
    // The same text and role go to the viewer line, which must colour it the same way as the host
    // line.
    f.window->set_viewer_status(c.text, c.role);
    EXPECT_EQ(viewer->text(), QString::fromUtf8(c.text));
    EXPECT_EQ(text_color(viewer), c.expected) << c.text;
  }
  f.window->set_active_banner("● REMOTE CONTROL ACTIVE");
  EXPECT_EQ(f.child<QLabel>("active_banner")->text(), "● REMOTE CONTROL ACTIVE");
  // The banner is drawn in the danger colour, and setting empty text clears it.
  EXPECT_EQ(text_color(f.child<QLabel>("active_banner")), colors::danger);
  f.window->set_active_banner("");
  EXPECT_TRUE(f.child<QLabel>("active_banner")->text().isEmpty());
  f.window->set_host_chat_line("Remote: hi");
  EXPECT_EQ(f.child<QLabel>("host_chat_line")->text(), "Remote: hi");
  f.window->set_network_status("WSS relay saved");
  EXPECT_EQ(f.child<QLabel>("network_status")->text(), "WSS relay saved");
}

TEST(MainWindow, ControlsCallTheCore) {
  Fixture f;
  struct Case {
    const char* button;
    const char* action;
  };
  // Each button must raise exactly its own action from 0 to 1, so a button wired to a different
  // action, or to none, fails here.
  const Case cases[] = {{"host_toggle", "toggle_host"},
                        {"chat_send", "host_send_chat"},
                        {"save_relay", "save_relay_setting"},
                        {"trust_tile", "manage_trusted_devices"}};
  for (const Case& c : cases) {
    QTest::mouseClick(f.child<QPushButton>(c.button), Qt::LeftButton);
    EXPECT_EQ(f.actions.calls[c.action], 1) << c.button;
  }
  // The chat entry hands its text to the core, which clears it after sending.
  auto* entry = f.child<QLineEdit>("chat_entry");
  QTest::keyClicks(entry, "hello there");
  EXPECT_EQ(f.window->chat_entry_text(), "hello there");
  f.window->clear_chat_entry();
  EXPECT_EQ(entry->text(), "");
  f.window->set_relay_field_text("wss://relay.example/relay");
  EXPECT_EQ(f.window->relay_field_text(), "wss://relay.example/relay");

  // Closing the window shuts the core down once.
  f.main->close();
  // A second close must not call shutdown again; the count stays at 1.
  f.main->close();
  EXPECT_EQ(f.actions.calls["shutdown"], 1);
}

TEST(MainWindow, TabsRaiseTheirPanel) {
  Fixture f;
  // The share panel is the one raised at start.
  EXPECT_EQ(f.main->current_panel(), "share");
  QTest::mouseClick(f.child<QPushButton>("connect_tab"), Qt::LeftButton);
  EXPECT_EQ(f.main->current_panel(), "connect");
  EXPECT_TRUE(f.child<QLineEdit>("viewer_device_id")->isVisible());
  EXPECT_FALSE(f.child<QPushButton>("host_toggle")->isVisible());
  // The viewer's key field hides what is typed.
  EXPECT_EQ(f.child<QLineEdit>("viewer_key")->echoMode(), QLineEdit::Password);
  QTest::mouseClick(f.child<QPushButton>("share_tab"), Qt::LeftButton);
  EXPECT_EQ(f.main->current_panel(), "share");
  EXPECT_TRUE(f.child<QPushButton>("host_toggle")->isVisible());
}

TEST(MainWindow, NoLanSetupButtonOffWindows) {
  for (bool lan : {false, true}) {
    Fixture f(shipped_assets(), lan);
#ifndef Q_OS_WIN
    // The check runs only off Windows; on Windows the loop still builds both windows but asserts
    // nothing.
    EXPECT_EQ(f.main->findChild<QPushButton*>("lan_setup"), nullptr) << lan;
#endif
  }
}

TEST(Loader, ShowsClampsAnimatesAndHides) {
  Fixture f;
  LoaderOverlay* loader = f.main->loader();
  EXPECT_FALSE(loader->isVisible());
  // With the shipped logo, the loader holds the full set of rotation frames.
  ASSERT_EQ(loader->frame_count(), LoaderOverlay::kFrameCount);
  struct Case {
    int percent;
    int shown;
  };
  // The percent is clamped to 0..100: 44 stays 44, 150 becomes 100 and -5 becomes 0.
  for (const Case& c : {Case{44, 44}, Case{150, 100}, Case{-5, 0}}) {
    f.window->show_loader("Verifying remote request…", c.percent);
    EXPECT_EQ(loader->percent(), c.shown);
  }
  EXPECT_TRUE(loader->isVisible());
  EXPECT_EQ(f.child<QLabel>("loader_text")->text(), "Verifying remote request…");
  // The overlay covers the whole central widget.
  EXPECT_EQ(loader->geometry(), f.main->centralWidget()->rect());

  // The timer turns the logo; each step is the next frame, cyclically.
  EXPECT_TRUE(QTest::qWaitFor([&] { return loader->frame_index() >= 2; }, 10000));
  f.window->hide_loader();
  EXPECT_FALSE(loader->isVisible());
  const int stopped_at = loader->frame_index();
  // Three frame intervals pass after hiding with no change to the index, which shows that hiding
  // stops the animation.
  QTest::qWait(3 * LoaderOverlay::kFrameIntervalMs);
  EXPECT_EQ(loader->frame_index(), stopped_at);
  loader->show_loader("x", 1);
  const QImage before = loader->current_frame();
  // kFrameCount steps wrap around to the starting frame, and one more step moves off it.
  for (int i = 0; i < LoaderOverlay::kFrameCount; ++i) loader->animate_loader();
  EXPECT_EQ(loader->current_frame(), before);  // a full turn comes back to the same frame
  loader->animate_loader();
  EXPECT_NE(loader->current_frame(), before);

  // The overlay follows the window's size.
  f.main->resize(1000, 700);
  QApplication::processEvents();
  EXPECT_EQ(loader->geometry(), f.main->centralWidget()->rect());
}

TEST(Loader, TakesClicksMeantForTheWindow) {
  Fixture f;
  auto* toggle = f.child<QPushButton>("host_toggle");
  // The click goes to the window at the toggle's centre in window coordinates, so it reaches
  // whichever widget lies on top there: the overlay while it is shown.
  const QPoint at = toggle->mapTo(f.main, toggle->rect().center());
  f.window->show_loader("Bringing Tolvane online…", 20);
  QTest::mouseClick(f.main->windowHandle(), Qt::LeftButton, Qt::NoModifier, at);
  EXPECT_EQ(f.actions.calls["toggle_host"], 0);
  f.window->hide_loader();
  QTest::mouseClick(f.main->windowHandle(), Qt::LeftButton, Qt::NoModifier, at);
  EXPECT_EQ(f.actions.calls["toggle_host"], 1);
}

TEST(Loader, AStepThatLastsOffersAWayBackToTheWindow) {
  Fixture f;
  LoaderOverlay* loader = f.main->loader();
  QPushButton* hide = loader->dismiss_button();
  // A 50 ms delay keeps the wait for the dismiss control short.
  loader->set_dismiss_after_ms(50);
  f.window->show_loader("Verifying remote request…", 44);
  EXPECT_FALSE(hide->isVisible());
  ASSERT_TRUE(QTest::qWaitFor([&] { return hide->isVisible(); }, 10000));
  // Showing the same step again keeps the control; a new step starts over without it.
  f.window->show_loader("Verifying remote request…", 44);
  EXPECT_TRUE(hide->isVisible());
  f.window->show_loader("Waiting for local approval…", 68);
  EXPECT_FALSE(hide->isVisible());
  ASSERT_TRUE(QTest::qWaitFor([&] { return hide->isVisible(); }, 10000));
  QTest::mouseClick(hide, Qt::LeftButton);
  // Pressing the dismiss control hides the whole overlay, not just the button.
  EXPECT_FALSE(loader->isVisible());
  // The window beneath answers again.
  QTest::mouseClick(f.child<QPushButton>("host_toggle"), Qt::LeftButton);
  EXPECT_EQ(f.actions.calls["toggle_host"], 1);
}

TEST(MainWindow, WorksWithoutTheLogo) {
  // With no assets the window drops the logo card and has zero loader frames, yet the loader still
  // shows and reports its percent.
  Fixture f(QStringLiteral("/nonexistent"));
  EXPECT_EQ(f.main->findChild<QFrame*>("logo_card"), nullptr);
  EXPECT_EQ(f.main->loader()->frame_count(), 0);
  f.window->show_loader("Connecting securely…", 28);
  EXPECT_TRUE(f.main->loader()->isVisible());
  EXPECT_EQ(f.main->loader()->percent(), 28);
  f.window->hide_loader();
  EXPECT_FALSE(f.main->loader()->isVisible());

  Fixture with_logo;
  EXPECT_NE(with_logo.main->findChild<QFrame*>("logo_card"), nullptr);
}

TEST(MainWindow, StartUpLoaderComesAndGoes) {
  Fixture f;
  // show_window starts a start-up loader, "Launching Tolvane…" at 12%, which hides itself later.
  f.window->show_window();
  LoaderOverlay* loader = f.main->loader();
  ASSERT_TRUE(QTest::qWaitFor([&] { return loader->isVisible(); }, 10000));
  EXPECT_EQ(loader->text(), "Launching Tolvane…");
  EXPECT_EQ(loader->percent(), 12);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !loader->isVisible(); }, 10000));
}

TEST(MainWindow, StartUpDoesNotHideAConnectionStepsLoader) {
  Fixture f;
  f.window->show_window();
  LoaderOverlay* loader = f.main->loader();
  ASSERT_TRUE(QTest::qWaitFor([&] { return loader->isVisible(); }, 10000));
  f.window->show_loader("Bringing Tolvane online…", 20);
  // When the start-up loader's time runs out, it must not hide a loader that a later connection
  // step has replaced it with.
  QTest::qWait(1500);  // past the start-up loader's end
  EXPECT_TRUE(loader->isVisible());
  EXPECT_EQ(loader->text(), "Bringing Tolvane online…");
}

}  // namespace
}  // namespace tolvane::client::ui
