#pragma once
#include <QImage>
#include <QSize>

namespace gf {

// Size after scaling a w × h picture to cover the window, and the centred crop's offset.
struct BgGeometry {
  double scale = 1.0;
  int width = 0;   // scaled width, at least WIN_W
  int height = 0;  // scaled height, at least WIN_H
  int left = 0;    // crop offset
  int top = 0;
};
// `out_w` × `out_h` is the area to cover: the window's size, in device pixels when the
// picture is prepared for a high-density screen.
BgGeometry bg_geometry(int w, int h, int out_w, int out_h);
BgGeometry bg_geometry(int w, int h);  // for the window at its logical size

// The window's size in device pixels at `ratio` (1.25, 1.5 ... as the screen gives it),
// each side rounded up so the picture always covers the window.
QSize bg_device_size(double ratio);

// Any picture as 8-bit RGB: alpha dropped without blending (a transparent pixel keeps its
// stored colour), palettes and grey levels expanded.
QImage to_rgb888(const QImage& image);

// Separable three-lobe Lanczos resampling of an RGB888 picture to w × h: the kernel is
// widened by the shrink factor, weights are normalised, edge pixels are repeated.
QImage lanczos3_resize(const QImage& rgb, int w, int h);

// The window's background from a decoded picture: RGB, scaled to cover, cropped to the
// centre, every channel multiplied by 0.35 with the fraction dropped. RGB888 of
// bg_device_size(ratio), tagged with that device pixel ratio, so it is drawn at the
// window's logical size with every device pixel its own.
QImage prepare_background(const QImage& source, double ratio = 1.0);

}  // namespace gf
