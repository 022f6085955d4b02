#pragma once
#include <QImage>

namespace gf {

// Size after scaling a w × h picture to cover the window, and the centred crop's offset.
struct BgGeometry {
  double scale = 1.0;
  int width = 0;   // scaled width, at least WIN_W
  int height = 0;  // scaled height, at least WIN_H
  int left = 0;    // crop offset
  int top = 0;
};
BgGeometry bg_geometry(int w, int h);

// Any picture as 8-bit RGB: alpha dropped without blending (a transparent pixel keeps its
// stored colour), palettes and grey levels expanded.
QImage to_rgb888(const QImage& image);

// Separable three-lobe Lanczos resampling of an RGB888 picture to w × h: the kernel is
// widened by the shrink factor, weights are normalised, edge pixels are repeated.
QImage lanczos3_resize(const QImage& rgb, int w, int h);

// The window's background from a decoded picture: RGB, scaled to cover, cropped to the
// centre, every channel multiplied by 0.35 with the fraction dropped. WIN_W × WIN_H RGB888.
QImage prepare_background(const QImage& source);

}  // namespace gf
