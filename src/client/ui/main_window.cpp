/*
 * Builds the main window (a header, tab bar, two stacked panels for sharing this device and
 * connecting to another, a relay bar and a loader overlay) and implements the ClientWindow
 * interface the core drives it through. User actions flow out through the HostActions reference
 * (going online, sending chat, saving the relay, managing trusted devices, shutting down), while
 * the core pushes state back through the setter methods, each of which asserts it runs on the
 * window's thread. Some widgets are kept as members so those setters can update them later; the
 * rest exist only inside the layouts. make_client_window at the end is the factory the core uses
 * to obtain this window.
 */
#include "main_window.h"

#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cassert>

#include "approval_dialog.h"
#include "artwork.h"
#include "client_config.h"
#include "loader.h"
#include "palette.h"
#include "widgets.h"

namespace tolvane::client::ui {

namespace {

const QColor kDarkOnLime{0x0b, 0x13, 0x05};
const QColor kWhite{0xff, 0xff, 0xff};
const QColor kTilePressed{0x31, 0x51, 0x7f};
const QColor kEntryBackground{0xf2, 0xf7, 0xff};
const QColor kEntryText{0x10, 0x20, 0x3a};

// Used both to show the start-up loader and to recognise it later, so show_window only removes the
// loader when it still carries this exact text.
const QString kLaunchingText = QStringLiteral("Launching Tolvane…");

// Converts via QString::fromStdString, which reads the bytes as UTF-8.
QString q(const std::string& s) { return QString::fromStdString(s); }

// The label has no parent until a layout adopts it, which then owns it.
QLabel* chip(const QString& text, const QFont& f, const QColor& background, const QColor& color) {
  auto* label = new QLabel(text);
  label->setFont(f);
  label->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; padding: 3px 4px; }")
                           .arg(css(background), css(color)));
  return label;
}

// The shared look of entry fields; `border`/`focus` give the connect panel's framed variant.
QString entry_style(const std::optional<QColor>& border = {}, const std::optional<QColor>& focus = {}) {
  QString style = QStringLiteral(
                      "QLineEdit { background: %1; color: %2; border: %3; padding: 4px 6px;"
                      " selection-background-color: %4; selection-color: %1;"
                      " lineedit-password-character: 8226; }")
                      .arg(css(kEntryBackground), css(kEntryText),
                           border ? QStringLiteral("1px solid %1").arg(css(*border))
                                  : QStringLiteral("none"),
                           css(kEntryText));
  // Appended only for the framed variant so the border changes colour while the field has focus.
  if (focus) style += QStringLiteral("QLineEdit:focus { border: 1px solid %1; }").arg(css(*focus));
  return style;
}

QLineEdit* entry(const QFont& f, QWidget* parent = nullptr) {
  auto* field = new QLineEdit(parent);
  field->setFont(f);
  // The native frame is turned off so the style sheet's border (or none) is the only edge drawn.
  field->setFrame(false);
  field->setStyleSheet(entry_style());
  return field;
}

// A flat tile button: no border, hand pointer, darker blue while pressed.
QPushButton* tile(const QString& text, const QFont& f, const QColor& background,
                  const QColor& color, int pad_x, int pad_y) {
  return make_button(text, f, {background, color, kTilePressed, kWhite, pad_x, pad_y});
}

// Wraps a layout in a widget with no background so the root colour shows through; margins and
// spacing start at zero and callers set their own afterwards.
QWidget* transparent_box(QBoxLayout* layout) {
  auto* box = new QWidget;
  box->setAttribute(Qt::WA_TranslucentBackground);
  box->setStyleSheet("background: transparent;");
  box->setLayout(layout);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  return box;
}

}  // namespace

QString format_id(const QString& device_id) {
  QStringList groups;
  // Splits into groups of three from the left, the last group possibly shorter: "123456789"
  // becomes "123 456 789", "12345" becomes "123 45", and an empty ID gives an empty string.
  for (int i = 0; i < device_id.size(); i += 3) groups << device_id.mid(i, 3);
  return groups.join(QLatin1Char(' '));
}

QColor role_color(ColorRole role) {
  switch (role) {
    case ColorRole::kGood:
      return colors::good;
    case ColorRole::kWarn:
      return colors::warn;
    case ColorRole::kDanger:
      return colors::danger;
    case ColorRole::kMuted:
      return colors::muted;
  }
  // Reached only for a value outside the four listed roles, which falls back to the muted colour.
  return colors::muted;
}

MainWindow::MainWindow(const WindowInit& init, HostActions& actions)
    : init_(init), actions_(actions) {
  install_style();
  setWindowTitle(QStringLiteral("%1 %2").arg(QString::fromUtf8(kAppName.data(), kAppName.size()),
                                              QString::fromUtf8(kAppVersion.data(), kAppVersion.size())));
  const QString assets = q(init_.assets_dir);
  const QIcon icon = load_window_icon(assets);
  if (!icon.isNull()) setWindowIcon(icon);
  // Loaded before build_ui because both the header logo and the loader's frames are made from it;
  // a null mark simply leaves both without a logo.
  mark_ = load_logo_mark(assets);
  setMinimumSize(980, 680);
  resize(1280, 820);
  build_ui();
}

MainWindow::~MainWindow() = default;

void MainWindow::build_ui() {
  auto* root = new QWidget(this);
  root->setObjectName("root");
  // Sets the background both by style sheet and by palette, with auto-fill on, so the root paints
  // in the background colour in both paths.
  root->setStyleSheet(QStringLiteral("QWidget#root { background: %1; }").arg(css(colors::bg)));
  root->setAutoFillBackground(true);
  QPalette pal = root->palette();
  pal.setColor(QPalette::Window, colors::bg);
  root->setPalette(pal);
  setCentralWidget(root);

  auto* col = new QVBoxLayout(root);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  col->addWidget(build_header());

  auto* body = new QVBoxLayout;
  body->setContentsMargins(24, 0, 24, 16);
  body->setSpacing(14);
  body->addWidget(build_nav());
  panels_ = new QStackedWidget;
  share_panel_ = build_share_panel();
  connect_panel_ = build_connect_panel();
  panels_->addWidget(share_panel_);
  panels_->addWidget(connect_panel_);
  // Stretch factor 1 gives the panels all spare height, keeping the tab bar and relay bar at their
  // natural size.
  body->addWidget(panels_, 1);
  body->addWidget(build_network_bar());
  col->addLayout(body, 1);

  // Created after the body so it sits over the central widget; it covers only the root, not the
  // window frame.
  loader_ = new LoaderOverlay(root, mark_);
  // Sets the tab looks as well as the page, so the initial state matches a click on the share tab.
  show_panel(QStringLiteral("share"));
  // Gives the toggle and the online chip their starting text and colours before the core has
  // reported anything.
  set_host_toggle(HostToggleLook::kOffline);
}

QWidget* MainWindow::build_header() {
  auto* row = new QHBoxLayout;
  auto* header = transparent_box(row);
  row->setContentsMargins(24, 16, 24, 16);
  row->setSpacing(16);

  // With no logo image the header starts directly with the titles.
  if (!mark_.isNull()) {
    auto* card = make_card(QColor(0x21, 0x3b, 0x65), QColor(0x5b, 0x7c, 0xa8), 8, 8);
    card->setObjectName("logo_card");
    // The object-name selector confines this rule to the frame itself; an unscoped rule would
    // cascade into the logo label inside it.
    card->setStyleSheet(QStringLiteral("QFrame#logo_card { background: #213b65; border: 1px solid #5b7ca8; }"));
    auto* logo = new QLabel;
    logo->setStyleSheet("background: transparent;");
    // Shrinks a large mark into 66×66; a smaller one stays at its own size, centred in the fixed
    // label.
    logo->setPixmap(QPixmap::fromImage(fit_into(mark_, 66)));
    logo->setFixedSize(66, 66);
    logo->setAlignment(Qt::AlignCenter);
    card->layout()->addWidget(logo);
    row->addWidget(card, 0, Qt::AlignVCenter);
  }

  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  auto* title_row = new QHBoxLayout;
  title_row->setSpacing(10);
  title_row->addWidget(make_label(QStringLiteral("Tolvane"), face_font(Face::display, 27, true), colors::text));
  title_row->addWidget(chip(QStringLiteral("  SPACE"), face_font(Face::ui, 8, true), QColor(0x3d, 0x35, 0x6b),
                            colors::accent3),
                       0, Qt::AlignVCenter);
  title_row->addStretch(1);
  titles->addLayout(title_row);
  titles->addWidget(make_label(
      QStringLiteral("Remote support with clear controls, visible consent, and brighter navigation."),
      face_font(Face::ui, 10), colors::muted));
  // Updated by set_host_toggle for the offline and online looks; the connecting look leaves it
  // showing its previous text.
  online_chip_ = make_label(QStringLiteral("● Offline"), face_font(Face::ui, 9, true), colors::muted);
  online_chip_->setObjectName("online_chip");
  titles->addSpacing(2);
  titles->addWidget(online_chip_);
  row->addLayout(titles, 1);

  auto* chips = new QHBoxLayout;
  chips->setSpacing(8);
  const QFont chip_font = face_font(Face::ui, 8, true);
  chips->addWidget(chip(QStringLiteral(" FAST "), chip_font, QColor(0x16, 0x46, 0x53), colors::accent));
  chips->addWidget(chip(QStringLiteral(" PRIVATE "), chip_font, QColor(0x29, 0x3e, 0x68), colors::accent2));
  chips->addWidget(chip(QStringLiteral(" LIVE "), chip_font, QColor(0x4a, 0x29, 0x47), colors::accent3));
  auto* version = chip(QStringLiteral("v") + QString::fromUtf8(kAppVersion.data(), kAppVersion.size()),
                       face_font(Face::mono, 8, true), colors::card, colors::lime);
  version->setObjectName("version_chip");
  chips->addWidget(version);
  // Every item here is a widget, so each chip is centred vertically within the row.
  for (int i = 0; i < chips->count(); ++i) chips->setAlignment(chips->itemAt(i)->widget(), Qt::AlignVCenter);
  row->addLayout(chips);
  row->setAlignment(chips, Qt::AlignVCenter);
  return header;
}

QWidget* MainWindow::build_nav() {
  auto* nav = make_card(colors::surface, colors::line, 7, 7, /*horizontal=*/true);
  auto* row = static_cast<QHBoxLayout*>(nav->layout());
  row->setSpacing(6);
  share_tab_ = make_button(QStringLiteral("Share space"), face_font(Face::ui, 10, true),
                           {colors::surface, colors::muted, colors::card, colors::text, 16, 7});
  share_tab_->setObjectName("share_tab");
  connect_tab_ = make_button(QStringLiteral("Jump into a device"), face_font(Face::ui, 10, true),
                             {colors::surface, colors::muted, colors::card, colors::text, 16, 7});
  connect_tab_->setObjectName("connect_tab");
  // Both tabs go through show_panel, which restyles the pair so exactly one looks active.
  connect(share_tab_, &QPushButton::clicked, this, [this] { show_panel(QStringLiteral("share")); });
  connect(connect_tab_, &QPushButton::clicked, this, [this] { show_panel(QStringLiteral("connect")); });
  row->addWidget(share_tab_);
  row->addWidget(connect_tab_);
  row->addStretch(1);
  row->addWidget(make_label(QStringLiteral("LOCAL APPROVAL  •  INTERNET READY  •  VISIBLE SESSION"),
                            face_font(Face::ui, 8, true), colors::good));
  row->addSpacing(6);
  return nav;
}

QWidget* MainWindow::build_share_panel() {
  auto* col = new QVBoxLayout;
  auto* panel = transparent_box(col);
  col->setSpacing(10);

  // Hero card.
  auto* hero = make_card(colors::card, colors::line, 22, 20);
  auto* hero_col = static_cast<QVBoxLayout*>(hero->layout());
  auto* top = new QHBoxLayout;
  auto* intro = new QVBoxLayout;
  intro->setSpacing(2);
  intro->addWidget(make_label(QStringLiteral("YOUR SPACE"), face_font(Face::ui, 8, true), colors::accent3));
  intro->addWidget(make_label(QStringLiteral("Open the door. Keep the keys."),
                              face_font(Face::display, 21, true), colors::text));
  intro->addWidget(make_label(QStringLiteral("Go online, share the two codes, then approve exactly what "
                                             "the other person can do."),
                              face_font(Face::ui, 9), colors::muted, 760));
  top->addLayout(intro, 1);
  host_toggle_ = make_button(QStringLiteral("Go online  →"), face_font(Face::ui, 11, true),
                             {colors::lime, kDarkOnLime, QColor(0xd1, 0xff, 0x9d), kDarkOnLime, 23, 12});
  host_toggle_->setObjectName("host_toggle");
  // The click only reports to the core; the button's text and colours change when the core calls
  // set_host_toggle.
  connect(host_toggle_, &QPushButton::clicked, this, [this] { actions_.toggle_host(); });
  top->addWidget(host_toggle_, 0, Qt::AlignRight | Qt::AlignVCenter);
  hero_col->addLayout(top);
  hero_col->addSpacing(16);

  // The codes the person reads out to the helper.
  auto* codes = new QHBoxLayout;
  codes->setSpacing(12);
  // Builds one code card; the label shows the display form of the value while the copy button
  // places the separate raw string on the clipboard.
  auto code_card = [this](const QColor& background, const QColor& border, const QString& heading,
                          const QColor& heading_color, const QString& value, const QString& value_name,
                          const QString& copy_text_label, const QString& copy_name,
                          const QString& copied) {
    auto* card = make_card(background, border, 18, 15);
    auto* c = card->layout();
    c->addWidget(make_label(heading, face_font(Face::ui, 8, true), heading_color));
    auto* shown = make_label(value, face_font(Face::mono, 25, true), colors::text);
    shown->setObjectName(value_name);
    shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
    c->addWidget(shown);
    auto* copy = make_button(copy_text_label, face_font(Face::ui, 9, true),
                             {background, heading_color, background, colors::text, 0, 2});
    copy->setObjectName(copy_name);
    // `copied` is captured by value, so the clipboard text is fixed when the panel is built.
    connect(copy, &QPushButton::clicked, this, [this, copied] { copy_text(copied); });
    c->addWidget(copy);
    static_cast<QVBoxLayout*>(c)->setAlignment(copy, Qt::AlignLeft);
    return card;
  };
  const QString device_id = q(init_.device_id);
  const QString key = q(init_.one_time_key);
  // The label shows the grouped ID ("123 456 789") but Copy ID copies the unspaced device_id.
  codes->addWidget(code_card(QColor(0x14, 0x3e, 0x50), QColor(0x3d, 0x7c, 0x93), QStringLiteral("DEVICE ID"),
                             colors::accent, format_id(device_id), "device_id_label",
                             QStringLiteral("Copy ID"), "copy_id", device_id),
                   1);
  codes->addWidget(code_card(QColor(0x3a, 0x31, 0x5f), QColor(0x76, 0x69, 0xa3), QStringLiteral("ONE-TIME KEY"),
                             colors::accent2, key, "one_time_key_label", QStringLiteral("Copy key"),
                             "copy_key", key),
                   1);
  auto* privacy = make_card(QColor(0x4b, 0x29, 0x42), QColor(0x86, 0x53, 0x7a), 16, 15);
  privacy->layout()->addWidget(make_label(QStringLiteral("PRIVACY PULSE"), face_font(Face::ui, 8, true), colors::accent3));
  privacy->layout()->addItem(new QSpacerItem(0, 4));
  privacy->layout()->addWidget(
      make_label(QStringLiteral("You approve\nevery new session"), face_font(Face::ui, 10, true), colors::text));
  privacy->layout()->addItem(new QSpacerItem(0, 4));
  privacy->layout()->addWidget(make_label(QStringLiteral("No silent access"), face_font(Face::ui, 8), colors::muted));
  codes->addWidget(privacy, 1);
  hero_col->addLayout(codes);
  hero_col->addSpacing(14);

  auto* status_row = new QHBoxLayout;
  status_row->setSpacing(14);
  // Starts as offline; set_host_status replaces the text and optionally the colour.
  host_status_ = make_label(QStringLiteral("● Offline"), face_font(Face::ui, 9, true), colors::muted);
  host_status_->setObjectName("host_status");
  status_row->addWidget(host_status_);
  status_row->addWidget(make_label(
      QStringLiteral("Keep this window open while sharing. Active sessions stay visible."),
      face_font(Face::ui, 8), colors::muted));
  status_row->addStretch(1);
  hero_col->addLayout(status_row);
  col->addWidget(hero);

  // Empty until the core calls set_active_banner, so it takes no visible space at first.
  active_banner_ = make_label(QString(), face_font(Face::ui, 10, true), colors::danger);
  active_banner_->setObjectName("active_banner");
  col->addWidget(active_banner_);
  host_chat_line_ = make_label(QString(), face_font(Face::ui, 8), colors::muted, 900);
  host_chat_line_->setObjectName("host_chat_line");
  col->addWidget(host_chat_line_);

  // Quick kit.
  auto* kit = new QHBoxLayout;
  kit->setSpacing(12);
  auto* chat_tile = make_card(colors::surface, colors::line, 10, 9);
  chat_tile->layout()->addWidget(make_label(QStringLiteral("QUICK CHAT"), face_font(Face::ui, 7, true), colors::accent));
  chat_tile->layout()->addItem(new QSpacerItem(0, 5));
  auto* chat_row = new QHBoxLayout;
  chat_row->setSpacing(8);
  chat_entry_ = entry(face_font(Face::ui, 9));
  chat_entry_->setObjectName("chat_entry");
  auto* send = make_button(QStringLiteral("Send"), face_font(Face::ui, 8, true),
                           {colors::accent, QColor(0x07, 0x10, 0x18), kTilePressed, kWhite, 14, 5});
  send->setObjectName("chat_send");
  // Both the Send button and the Return key call the same action; the core then reads
  // chat_entry_text and clears the field.
  connect(send, &QPushButton::clicked, this, [this] { actions_.host_send_chat(); });
  connect(chat_entry_, &QLineEdit::returnPressed, this, [this] { actions_.host_send_chat(); });
  chat_row->addWidget(chat_entry_, 1);
  chat_row->addWidget(send);
  static_cast<QVBoxLayout*>(chat_tile->layout())->addLayout(chat_row);
  kit->addWidget(chat_tile, 1);

  const QFont tile_font = face_font(Face::ui, 9, true);
  auto* files = tile(QStringLiteral("Files\nDrop safely"), tile_font, colors::card2, colors::accent2, 16, 11);
  files->setObjectName("files_tile");
  auto* voice = tile(QStringLiteral("Voice\nTalk live"), tile_font, colors::card2, colors::accent3, 16, 11);
  voice->setObjectName("voice_tile");
  auto* trust = tile(QStringLiteral("Trust\nManage devices"), tile_font, colors::card2, colors::lime, 16, 11);
  trust->setObjectName("trust_tile");
  connect(trust, &QPushButton::clicked, this, [this] { actions_.manage_trusted_devices(); });
  // Each tile gets the same minimum width and stretches vertically to match the chat tile's
  // height.
  for (auto* t : {files, voice, trust}) {
    t->setMinimumWidth(132);
    t->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    kit->addWidget(t);
  }
  col->addLayout(kit);
  col->addStretch(1);
  return panel;
}

QWidget* MainWindow::build_connect_panel() {
  auto* row = new QHBoxLayout;
  auto* panel = transparent_box(row);
  row->setSpacing(14);

  auto* card = make_card(colors::card, colors::line, 24, 22);
  auto* c = static_cast<QVBoxLayout*>(card->layout());
  c->setSpacing(4);
  c->addWidget(make_label(QStringLiteral("JUMP IN"), face_font(Face::ui, 8, true), colors::accent2));
  c->addWidget(make_label(QStringLiteral("Connect and control another Tolvane screen."),
                          face_font(Face::display, 21, true), colors::text));
  c->addWidget(make_label(QStringLiteral("Enter the Device ID and one-time key. The host still approves "
                                         "what you are allowed to control."),
                          face_font(Face::ui, 9), colors::muted));
  c->addSpacing(14);
  c->addWidget(make_label(QStringLiteral("DEVICE ID"), face_font(Face::ui, 8, true), colors::accent));
  auto* id_field = entry(face_font(Face::mono, 18, true));
  id_field->setObjectName("viewer_device_id");
  // Replaces the plain style that entry() set with the framed variant, whose focus border takes
  // the field's label colour.
  id_field->setStyleSheet(entry_style(colors::line, colors::accent));
  c->addWidget(id_field);
  c->addSpacing(10);
  c->addWidget(make_label(QStringLiteral("ONE-TIME KEY"), face_font(Face::ui, 8, true), colors::accent2));
  auto* key_field = entry(face_font(Face::mono, 18, true));
  key_field->setObjectName("viewer_key");
  key_field->setStyleSheet(entry_style(colors::line, colors::accent2));
  // Shows the key as masked characters rather than plain text.
  key_field->setEchoMode(QLineEdit::Password);
  c->addWidget(key_field);
  c->addSpacing(14);
  auto* button_row = new QHBoxLayout;
  button_row->addStretch(1);
  auto* go = make_button(QStringLiteral("Connect to space  →"), face_font(Face::ui, 11, true),
                         {colors::accent2, kWhite, QColor(0xa5, 0x9c, 0xff), kWhite, 23, 12});
  go->setObjectName("connect_button");
  button_row->addWidget(go);
  c->addLayout(button_row);
  c->addSpacing(8);
  viewer_status_ = make_label(QStringLiteral("Ready when you are."), face_font(Face::ui, 9, true), colors::muted);
  viewer_status_->setObjectName("viewer_status");
  c->addWidget(viewer_status_);
  c->addStretch(1);
  row->addWidget(card, 1);

  auto* side = make_card(QColor(0x2a, 0x28, 0x50), QColor(0x67, 0x5b, 0x91), 18, 18);
  side->setFixedWidth(250);
  auto* s = static_cast<QVBoxLayout*>(side->layout());
  s->setSpacing(10);
  s->addWidget(make_label(QStringLiteral("WHY IT HITS"), face_font(Face::ui, 8, true), colors::accent3));
  const std::pair<const char*, const char*> reasons[] = {{"01", "Approve locally"},
                                                         {"02", "Switch screens live"},
                                                         {"03", "Touchpad on phone"},
                                                         {"04", "Chat + files + voice"}};
  // Each pair becomes a numbered chip followed by its label, which takes the remaining width.
  for (const auto& [number, label] : reasons) {
    auto* line = new QHBoxLayout;
    line->setSpacing(10);
    line->addWidget(chip(QString::fromUtf8(number), face_font(Face::mono, 10, true), QColor(0x3d, 0x35, 0x6b),
                         colors::accent2));
    line->addWidget(make_label(QString::fromUtf8(label), face_font(Face::ui, 9, true), colors::text), 1);
    s->addLayout(line);
  }
  s->addSpacing(4);
  s->addWidget(make_label(QStringLiteral("Windows, Linux, browser and Android — one relay."),
                          face_font(Face::ui, 8), colors::muted, 200));
  s->addStretch(1);
  row->addWidget(side);
  return panel;
}

QWidget* MainWindow::build_network_bar() {
  auto* bar = make_card(colors::surface, colors::line, 11, 7, /*horizontal=*/true);
  auto* row = static_cast<QHBoxLayout*>(bar->layout());
  row->setSpacing(10);
  row->addWidget(make_label(QStringLiteral("RELAY"), face_font(Face::ui, 7, true), colors::muted));
  relay_field_ = entry(face_font(Face::mono, 8));
  relay_field_->setObjectName("relay_field");
  // Pre-filled from the start-up settings; the core later reads it through relay_field_text.
  relay_field_->setText(q(init_.relay));
  row->addWidget(relay_field_, 1);
  network_status_ = make_label(QStringLiteral("WSS = Internet · WS/local = LAN"), face_font(Face::mono, 7, true),
                               colors::lime);
  network_status_->setObjectName("network_status");
  row->addWidget(network_status_);
#ifdef Q_OS_WIN
  // Only Windows builds in LAN mode get this button; elsewhere enable_lan_access is never reached
  // from the bar.
  if (init_.lan_mode) {
    auto* lan = tile(QStringLiteral("LAN setup"), face_font(Face::ui, 7, true), colors::card2, colors::lime, 10, 4);
    lan->setObjectName("lan_setup");
    connect(lan, &QPushButton::clicked, this, &MainWindow::enable_lan_access);
    row->addWidget(lan);
  }
#endif
  auto* save = tile(QStringLiteral("Save relay"), face_font(Face::ui, 7, true), colors::card2, colors::accent, 10, 4);
  save->setObjectName("save_relay");
  // The click only signals the core, which reads the field itself through relay_field_text.
  connect(save, &QPushButton::clicked, this, [this] { actions_.save_relay_setting(); });
  row->addWidget(save);
  return bar;
}

void MainWindow::show_window() {
  // Never larger than the screen: without a window manager to honour "maximised" the window
  // would otherwise hang off a small screen.
  if (QScreen* s = screen()) {
    // Clamps the normal size to the screen's available area: on a 1024×700 area the window becomes
    // 1024×700 instead of 1280×820.
    const QSize room = s->availableGeometry().size();
    resize(std::min(1280, room.width()), std::min(820, room.height()));
  }
  showMaximized();
  // Shown shortly after the window appears, at 12 percent.
  QTimer::singleShot(120, this, [this] { loader_->show_loader(kLaunchingText, 12); });
  // Only the start-up loader is taken away here; a connection step that showed its own loader
  // meanwhile keeps it.
  QTimer::singleShot(1200, this, [this] {
    // A connection step that replaced the text before 1200 ms keeps its own loader.
    if (loader_->active() && loader_->text() == kLaunchingText) loader_->hide_loader();
  });
}

std::optional<ApprovalDecision> MainWindow::ask_session_permissions() {
  check_window_thread();
  // Blocks until the dialog closes; none means denied or closed.
  return ui::ask_session_permissions(this, q(init_.assets_dir));
}

void MainWindow::set_host_toggle(HostToggleLook look) {
  check_window_thread();
  switch (look) {
    case HostToggleLook::kOffline:
      host_toggle_->setText(QStringLiteral("Go online  →"));
      host_toggle_->setEnabled(true);
      set_button_look(host_toggle_, {colors::lime, kDarkOnLime, QColor(0xd1, 0xff, 0x9d), kDarkOnLime, 23, 12});
      online_chip_->setText(QStringLiteral("● Offline"));
      set_label_color(online_chip_, colors::muted);
      break;
    case HostToggleLook::kConnecting: {
      const QColor dark{0x24, 0x19, 0x00};
      host_toggle_->setText(QStringLiteral("Connecting…"));
      // Disabled while connecting so a second click cannot toggle again mid-connect; the online
      // chip keeps its previous text.
      host_toggle_->setEnabled(false);
      set_button_look(host_toggle_, {colors::warn, dark, colors::warn, dark, 23, 12, colors::warn, dark});
      break;
    }
    case HostToggleLook::kOnline:
      host_toggle_->setText(QStringLiteral("Go offline"));
      host_toggle_->setEnabled(true);
      set_button_look(host_toggle_, {colors::danger, kWhite, QColor(0xff, 0x78, 0x92), kWhite, 23, 12});
      online_chip_->setText(QStringLiteral("● Space online"));
      set_label_color(online_chip_, colors::good);
      break;
  }
}

void MainWindow::set_host_status(const std::string& text, std::optional<ColorRole> color) {
  check_window_thread();
  host_status_->setText(q(text));
  // With no colour given the label keeps whatever colour it had.
  if (color) set_label_color(host_status_, role_color(*color));
}

void MainWindow::set_active_banner(const std::string& text) {
  check_window_thread();
  active_banner_->setText(q(text));
}
void MainWindow::set_host_chat_line(const std::string& text) {
  check_window_thread();
  host_chat_line_->setText(q(text));
}

void MainWindow::show_loader(const std::string& text, int percent) {
  check_window_thread();
  // The loader clamps the percent to 0..100 and paints at once.
  loader_->show_loader(q(text), percent);
}
void MainWindow::hide_loader() {
  check_window_thread();
  loader_->hide_loader();
}

// Read by the core when saving the relay setting.
std::string MainWindow::relay_field_text() { return relay_field_->text().toStdString(); }
void MainWindow::set_relay_field_text(const std::string& text) {
  check_window_thread();
  relay_field_->setText(q(text));
}
void MainWindow::set_network_status(const std::string& text) {
  check_window_thread();
  network_status_->setText(q(text));
}
std::string MainWindow::chat_entry_text() { return chat_entry_->text().toStdString(); }
void MainWindow::clear_chat_entry() {
  check_window_thread();
  chat_entry_->clear();
}

void MainWindow::set_viewer_status(const std::string& text, std::optional<ColorRole> color) {
  check_window_thread();
  viewer_status_->setText(q(text));
  if (color) set_label_color(viewer_status_, role_color(*color));
}

// Each message box is modal and returns only after the person dismisses it.
void MainWindow::show_info(const std::string& title, const std::string& text) {
  check_window_thread();
  QMessageBox::information(this, q(title), q(text));
}
void MainWindow::show_warning(const std::string& title, const std::string& text) {
  check_window_thread();
  QMessageBox::warning(this, q(title), q(text));
}
void MainWindow::show_error(const std::string& title, const std::string& text) {
  check_window_thread();
  QMessageBox::critical(this, q(title), q(text));
}
bool MainWindow::ask_yes_no(const std::string& title, const std::string& text) {
  check_window_thread();
  // Only an explicit Yes returns true; No or closing the box gives false.
  return QMessageBox::question(this, q(title), q(text), QMessageBox::Yes | QMessageBox::No) ==
         QMessageBox::Yes;
}

// An unrecognised name changes neither the page nor the tab looks.
void MainWindow::show_panel(const QString& name) {
  const ButtonLook inactive{colors::surface, colors::muted, colors::card, colors::text, 16, 7};
  if (name == QLatin1String("share")) {
    panels_->setCurrentWidget(share_panel_);
    set_button_look(share_tab_, {colors::lime, kDarkOnLime, colors::lime, kDarkOnLime, 16, 7});
    set_button_look(connect_tab_, inactive);
  } else if (name == QLatin1String("connect")) {
    panels_->setCurrentWidget(connect_panel_);
    set_button_look(connect_tab_, {colors::accent2, kWhite, colors::accent2, kWhite, 16, 7});
    set_button_look(share_tab_, inactive);
  }
}

QString MainWindow::current_panel() const {
  // Reports "share" for any page other than the connect panel.
  return panels_->currentWidget() == connect_panel_ ? QStringLiteral("connect") : QStringLiteral("share");
}

void MainWindow::copy_text(const QString& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  // Clears before setting so the clipboard holds only the new text.
  clipboard->clear();
  clipboard->setText(text);
}

void MainWindow::enable_lan_access() {
  const QString title = QStringLiteral("LAN access");
  const QString script =
      QDir(QCoreApplication::applicationDirPath()).filePath("ENABLE_LAN_ACCESS_WINDOWS.bat");
#ifdef Q_OS_WIN
  const bool windows = true;
#else
  const bool windows = false;
#endif
  // Off Windows, or when the helper script is not beside the executable, the person gets the three
  // ports to open by hand instead.
  if (!windows || !QFileInfo::exists(script)) {
    QMessageBox::information(
        this, title,
        QStringLiteral("Allow TCP %1, TCP %2, and UDP %3 on your private network.")
            .arg(init_.lan_web_port)
            .arg(init_.lan_relay_port)
            .arg(init_.lan_discovery_port));
    return;
  }
  // Hands the script to the desktop's default handler; a failure to open it is reported with the
  // script's path.
  if (!QDesktopServices::openUrl(QUrl::fromLocalFile(script))) {
    QMessageBox::critical(this, title,
                          QStringLiteral("Unable to open the LAN setup helper: ") +
                              QStringLiteral("the system could not open ") + script);
  }
}

void MainWindow::check_window_thread() const {
  // The core promises window-thread calls only; a widget touched from a connection thread
  // would corrupt Qt's state long before anything visibly failed.
  assert(QThread::currentThread() == thread());
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Guards against calling shutdown twice if the window receives a second close event.
  if (!shut_down_) {
    shut_down_ = true;
    actions_.shutdown();
  }
  // Always accepted, so closing the window is never refused.
  event->accept();
}

}  // namespace tolvane::client::ui

namespace tolvane::client {

std::unique_ptr<ClientWindow> make_client_window(const WindowInit& init, HostActions& actions) {
  // The core receives the window only through the ClientWindow interface and owns it through the
  // returned pointer.
  return std::make_unique<ui::MainWindow>(init, actions);
}

}  // namespace tolvane::client
