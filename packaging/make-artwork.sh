#!/usr/bin/env bash
# Renders the logo and icon images from the hand-drawn vector logo.
# assets/tolvane-logo.svg is the only drawing; everything else in assets/ is made from it here,
# so run this after editing the drawing and commit the results. The output is byte-for-byte
# reproducible on the same toolchain (no time stamps in the PNG files).
# Needs rsvg-convert (librsvg2-bin), ImageMagick's convert and perl.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
assets="$root/assets"
svg="$assets/tolvane-logo.svg"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# ImageMagick would otherwise write creation and modification times into every PNG.
im_png=(-strip -define png:exclude-chunks=date,time)

# Full logo: the whole drawing, flattened to RGB.
rsvg-convert -w 1254 -h 1254 "$svg" -o "$work/full-rgba.png"
convert "$work/full-rgba.png" -background '#102247' -alpha remove -alpha off "${im_png[@]}" \
  PNG24:"$assets/tolvane-logo.png"

# Compact logo: the circular mark alone on a transparent canvas. The drawing marks its
# background, full-size mark and word with class="full"; the compact view drops those and
# places the mark so that it fills the square.
sed -e '/class="full"/d' \
    -e 's|</svg>|  <use xlink:href="#mark" transform="translate(627,627) scale(1.36) translate(-627,-560)"/>\n</svg>|' \
    "$svg" > "$work/compact.svg"
rsvg-convert -w 1254 -h 1254 "$work/compact.svg" -o "$work/compact-rgba.png"
convert "$work/compact-rgba.png" "${im_png[@]}" PNG32:"$assets/tolvane-logo-compact.png"

# Window icon: six square sizes, 32 bits per pixel, each image stored as PNG inside the ICO.
sizes=(16 32 48 64 128 256)
for s in "${sizes[@]}"; do
  rsvg-convert -w "$s" -h "$s" "$work/compact.svg" -o "$work/icon-$s-raw.png"
  convert "$work/icon-$s-raw.png" "${im_png[@]}" PNG32:"$work/icon-$s.png"
done
perl -e '
  use strict; use warnings;
  my ($out, @files) = @ARGV;
  my @blobs = map { local $/; open(my $f, "<:raw", $_) or die "$_: $!"; my $b = <$f>; close $f; $b } @files;
  my @sizes = map { /icon-(\d+)\.png$/ ? $1 : die "bad name $_" } @files;
  my $offset = 6 + 16 * @blobs;
  my $dir = pack("vvv", 0, 1, scalar @blobs);
  for my $i (0 .. $#blobs) {
    my $dim = $sizes[$i] >= 256 ? 0 : $sizes[$i];   # 0 stands for 256 in the directory entry
    $dir .= pack("CCCCvvVV", $dim, $dim, 0, 0, 1, 32, length $blobs[$i], $offset);
    $offset += length $blobs[$i];
  }
  open(my $o, ">:raw", $out) or die "$out: $!";
  print $o $dir, @blobs;
  close $o;
' "$assets/tolvane.ico" $(for s in "${sizes[@]}"; do echo "$work/icon-$s.png"; done)

echo "artwork written to $assets"
