// Colours and type faces of the desktop client's windows.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>

namespace tolvane::client::ui {

// The fixed dark palette. Status lines elsewhere in the client refer to these by name.
namespace colors {
inline const QColor bg{0x0c, 0x17, 0x30};
inline const QColor surface{0x16, 0x27, 0x46};
inline const QColor card{0x1b, 0x31, 0x58};
inline const QColor card2{0x24, 0x43, 0x6f};
inline const QColor line{0x55, 0x77, 0xa1};
inline const QColor text{0xfb, 0xfd, 0xff};
inline const QColor muted{0xd0, 0xdb, 0xee};
inline const QColor accent{0x6e, 0xe7, 0xff};
inline const QColor accent2{0xa4, 0x9a, 0xff};
inline const QColor accent3{0xff, 0x9b, 0xdd};
inline const QColor lime{0xd1, 0xff, 0x7a};
inline const QColor good{0x82, 0xf0, 0xb5};
inline const QColor warn{0xff, 0xdd, 0x7d};
inline const QColor danger{0xff, 0x6e, 0x8b};
}  // namespace colors

// "#rrggbb", for style sheets.
QString css(const QColor& c);

// The three faces of the windows. Each resolves once to the first installed family of its
// preference list, so a machine without the preferred face still gets a face of the same kind.
enum class Face { ui, display, mono };

// The family a face resolved to on this machine. Needs a QGuiApplication.
QString family(Face face);

// A font of `face` at `points`, bold when asked.
QFont face_font(Face face, double points, bool bold = false);

// Installs the window style the palette is drawn against (Fusion, so that style sheets and
// palettes look the same on every platform). Safe to call more than once.
void install_style();

}  // namespace tolvane::client::ui
