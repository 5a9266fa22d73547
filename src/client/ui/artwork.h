// The logo and icon files the windows show, read from the `assets` folder beside the
// executable at run time.
#pragma once

#include <QIcon>
#include <QImage>
#include <QString>

#include <vector>

namespace tolvane::client::ui {

// The folder the artwork is read from: `assets` beside the running executable.
QString default_assets_dir();

// The compact logo cropped to its non-transparent part, or a null image when the file is
// missing or unreadable (callers then leave the logo out).
QImage load_logo_mark(const QString& assets_dir);

// The window icon, or a null icon when the file is missing.
QIcon load_window_icon(const QString& assets_dir);

// `image` cropped to the bounding box of its pixels that are not fully transparent.
QImage crop_to_content(const QImage& image);

// `image` shrunk (never enlarged) to fit inside box × box, keeping its proportions.
QImage fit_into(const QImage& image, int box);

// The loader's turning logo: `count` frames, each turned a further 360/count degrees
// counter-clockwise on a canvas grown to hold the whole turned image, then shrunk to fit
// box × box. Empty for a null mark.
std::vector<QImage> rotation_frames(const QImage& mark, int box, int count);

}  // namespace tolvane::client::ui
