#include "window/background.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "window/patcher_app.h"

namespace gf {

namespace {

constexpr int W = PatcherApp::WIN_W;
constexpr int H = PatcherApp::WIN_H;

double lanczos3(double x) {
  x = std::fabs(x);
  if (x < 1e-12) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// For every output position along one axis: the first source index and the normalised
// weights of the source samples from there on (indices clamped when used).
struct Taps {
  std::vector<int> first;
  std::vector<int> count;
  std::vector<double> weights;  // count[i] weights per output, packed at offset[i]
  std::vector<std::size_t> offset;
};

Taps make_taps(int in_size, int out_size) {
  Taps t;
  const double ratio = static_cast<double>(in_size) / out_size;  // > 1 when shrinking
  const double widen = std::max(1.0, ratio);
  const double support = 3.0 * widen;
  t.first.resize(static_cast<std::size_t>(out_size));
  t.count.resize(static_cast<std::size_t>(out_size));
  t.offset.resize(static_cast<std::size_t>(out_size));
  for (int o = 0; o < out_size; ++o) {
    const double centre = (o + 0.5) * ratio - 0.5;  // in source pixel coordinates
    const int lo = static_cast<int>(std::floor(centre - support)) + 1;
    const int hi = static_cast<int>(std::ceil(centre + support)) - 1;
    const std::size_t at = t.weights.size();
    double sum = 0.0;
    for (int i = lo; i <= hi; ++i) {
      const double w = lanczos3((i - centre) / widen);
      t.weights.push_back(w);
      sum += w;
    }
    if (sum != 0.0)
      for (std::size_t k = at; k < t.weights.size(); ++k) t.weights[k] /= sum;
    t.first[static_cast<std::size_t>(o)] = lo;
    t.count[static_cast<std::size_t>(o)] = hi - lo + 1;
    t.offset[static_cast<std::size_t>(o)] = at;
  }
  return t;
}

}  // namespace

BgGeometry bg_geometry(int w, int h, int out_w, int out_h) {
  BgGeometry g;
  g.scale = std::max(static_cast<double>(out_w) / w, static_cast<double>(out_h) / h);
  g.width = std::max(out_w, static_cast<int>(std::floor(w * g.scale)));
  g.height = std::max(out_h, static_cast<int>(std::floor(h * g.scale)));
  g.left = (g.width - out_w) / 2;
  g.top = (g.height - out_h) / 2;
  return g;
}

BgGeometry bg_geometry(int w, int h) { return bg_geometry(w, h, W, H); }

QSize bg_device_size(double ratio) {
  if (!(ratio > 0.0) || ratio > 16.0) ratio = 1.0;  // a screen reporting nonsense gets the plain size
  // 720 * 1.1 is a hair above 792 in binary floating point: such noise doesn't add a column.
  const auto side = [ratio](int n) { return static_cast<int>(std::ceil(n * ratio - 1e-6)); };
  return QSize(side(W), side(H));
}

// QImage reports a failed allocation (a very large picture) only as a null image, whose
// scan lines are null pointers.
void require_pixels(const QImage& image) {
  if (image.isNull()) throw std::runtime_error("not enough memory for the picture");
}

QImage to_rgb888(const QImage& image) {
  // Non-premultiplied ARGB keeps the stored colour of every pixel, whatever its alpha.
  const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
  QImage out(argb.size(), QImage::Format_RGB888);
  require_pixels(argb);
  require_pixels(out);
  for (int y = 0; y < argb.height(); ++y) {
    const auto* src = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
    uchar* dst = out.scanLine(y);
    for (int x = 0; x < argb.width(); ++x) {
      dst[3 * x] = static_cast<uchar>(qRed(src[x]));
      dst[3 * x + 1] = static_cast<uchar>(qGreen(src[x]));
      dst[3 * x + 2] = static_cast<uchar>(qBlue(src[x]));
    }
  }
  return out;
}

QImage lanczos3_resize(const QImage& rgb, int w, int h) {
  const QImage src = rgb.format() == QImage::Format_RGB888 ? rgb : to_rgb888(rgb);
  const int sw = src.width();
  const int sh = src.height();
  if (sw <= 0 || sh <= 0 || w <= 0 || h <= 0) throw std::runtime_error("cannot resize an empty picture");

  // Horizontal pass into floating point, then vertical pass with rounding.
  const Taps tx = make_taps(sw, w);
  std::vector<double> mid(static_cast<std::size_t>(sh) * static_cast<std::size_t>(w) * 3);
  for (int y = 0; y < sh; ++y) {
    const uchar* row = src.constScanLine(y);
    double* out = &mid[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) * 3];
    for (int x = 0; x < w; ++x) {
      const auto xi = static_cast<std::size_t>(x);
      const double* wt = &tx.weights[tx.offset[xi]];
      double r = 0, g = 0, b = 0;
      for (int k = 0; k < tx.count[xi]; ++k) {
        const int s = std::clamp(tx.first[xi] + k, 0, sw - 1);
        r += wt[k] * row[3 * s];
        g += wt[k] * row[3 * s + 1];
        b += wt[k] * row[3 * s + 2];
      }
      out[3 * x] = r;
      out[3 * x + 1] = g;
      out[3 * x + 2] = b;
    }
  }

  const Taps ty = make_taps(sh, h);
  QImage result(w, h, QImage::Format_RGB888);
  require_pixels(result);
  const auto to_byte = [](double v) { return static_cast<uchar>(std::clamp(std::lround(v), 0L, 255L)); };
  const std::size_t stride = static_cast<std::size_t>(w) * 3;
  for (int y = 0; y < h; ++y) {
    const auto yi = static_cast<std::size_t>(y);
    const double* wt = &ty.weights[ty.offset[yi]];
    uchar* dst = result.scanLine(y);
    for (std::size_t c = 0; c < stride; ++c) {
      double v = 0;
      for (int k = 0; k < ty.count[yi]; ++k) {
        const int s = std::clamp(ty.first[yi] + k, 0, sh - 1);
        v += wt[k] * mid[static_cast<std::size_t>(s) * stride + c];
      }
      dst[c] = to_byte(v);
    }
  }
  return result;
}

QImage prepare_background(const QImage& source, double ratio) {
  if (source.isNull()) throw std::runtime_error("empty picture");
  const QSize size = bg_device_size(ratio);
  const QImage rgb = to_rgb888(source);
  const BgGeometry g = bg_geometry(rgb.width(), rgb.height(), size.width(), size.height());
  const QImage scaled = (g.width == rgb.width() && g.height == rgb.height())
                            ? rgb
                            : lanczos3_resize(rgb, g.width, g.height);
  QImage out = scaled.copy(g.left, g.top, size.width(), size.height());
  require_pixels(out);
  for (int y = 0; y < out.height(); ++y) {
    uchar* row = out.scanLine(y);
    // Integer arithmetic: 0.35 has no exact binary form and v * 0.35 could land below a
    // whole number it should reach.
    for (int i = 0; i < out.width() * 3; ++i) row[i] = static_cast<uchar>(row[i] * 35 / 100);
  }
  out.setDevicePixelRatio(size.width() == W ? 1.0 : ratio);
  return out;
}

}  // namespace gf
