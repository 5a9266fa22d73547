/*
 * Picks installed font families for the three faces, builds fonts from them, turns colours into
 * style-sheet strings and switches the application to Fusion. family() resolves all three faces
 * together on its first call and answers every later call from that cache, and face_font() builds
 * on it.
 */
#include "palette.h"

#include <QApplication>
#include <QFontDatabase>
#include <QStyle>
#include <QStyleFactory>

#include <array>
#include <initializer_list>

namespace tolvane::client::ui {

QString css(const QColor& c) { return c.name(QColor::HexRgb); }

namespace {

// Returns the first wanted name the font database lists, matched case-insensitively but returned
// as spelled in the list, and otherwise `otherwise`.
QString first_installed(std::initializer_list<const char*> wanted, const QString& otherwise) {
  const QStringList installed = QFontDatabase::families();
  for (const char* name : wanted) {
    if (installed.contains(QString::fromLatin1(name), Qt::CaseInsensitive)) return name;
  }
  return otherwise;
}

QString resolve(Face face) {
  const QString ui = first_installed(
      {"Segoe UI", "Noto Sans", "DejaVu Sans", "Liberation Sans"},
      QFontDatabase::systemFont(QFontDatabase::GeneralFont).family());
  switch (face) {
    case Face::ui:
      return ui;
    case Face::display:
      return first_installed({"Segoe UI Variable Display", "Segoe UI", "Noto Sans Display"}, ui);
    case Face::mono:
      return first_installed({"Cascadia Mono", "DejaVu Sans Mono", "Liberation Mono"},
                             QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
  }
  return ui;
}

}  // namespace

QString family(Face face) {
  // Resolved lazily: the font database only exists once the application object does.
  static const std::array<QString, 3> families{resolve(Face::ui), resolve(Face::display),
                                               resolve(Face::mono)};
  // The index relies on the enumerators ui, display and mono being 0, 1 and 2, the order in which
  // the array was filled.
  return families[static_cast<std::size_t>(face)];
}

QFont face_font(Face face, double points, bool bold) {
  QFont f(family(face));
  f.setPointSizeF(points);
  f.setBold(bold);
  if (face == Face::mono) f.setStyleHint(QFont::Monospace);
  return f;
}

void install_style() {
  // Returns early when Fusion is already active, so repeated calls create no new style object.
  if (QApplication::style() && QApplication::style()->name().compare("fusion", Qt::CaseInsensitive) == 0)
    return;
  if (QStyle* fusion = QStyleFactory::create("Fusion")) QApplication::setStyle(fusion);
}

}  // namespace tolvane::client::ui
