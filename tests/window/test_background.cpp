// The dimmed picture behind the window.
#include <QColor>
#include <QImage>

#include <filesystem>

#include "window/background.h"
#include "window/canvas.h"
#include "window_fixture.h"

namespace gf::test {
namespace {

namespace fs = std::filesystem;

// A new QImage holds undefined pixels until it is filled.
QImage filled(int w, int h, QImage::Format format, QColor colour) {
  QImage img(w, h, format);
  img.fill(colour);
  return img;
}

TEST(BackgroundGeometry, CoversTheWindowAndCropsTheCentre) {
  // The picture's size, then its scaled size, then what is cut off at the left and top to centre
  // it in the 720x460 window.
  struct Case { int w, h, nw, nh, left, top; };
  for (const Case& c : {Case{1440, 920, 720, 460, 0, 0}, Case{1000, 460, 1000, 460, 140, 0},
                        Case{1280, 720, 817, 460, 48, 0}, Case{720, 1000, 720, 1000, 0, 270},
                        Case{720, 460, 720, 460, 0, 0},
                        Case{3, 4000, 720, 960000, 0, 479770}}) {
    // The larger of the two ratios wins and fractions are dropped. For 1280x720 they are 0.5625
    // and 0.6389, so the width becomes 817 and (817 - 720) / 2 gives a left of 48.
    const BgGeometry g = bg_geometry(c.w, c.h);
    EXPECT_EQ(g.width, c.nw) << c.w << "x" << c.h;
    EXPECT_EQ(g.height, c.nh) << c.w << "x" << c.h;
    EXPECT_EQ(g.left, c.left) << c.w << "x" << c.h;
    EXPECT_EQ(g.top, c.top) << c.w << "x" << c.h;
  }
  // Smaller than the window: scaled up by 9.2 until it covers it. 100 * 9.2 is just
  // below 920 in binary floating point; either way the window is covered.
  const BgGeometry small = bg_geometry(100, 50);
  EXPECT_NEAR(small.scale, 9.2, 1e-12);
  EXPECT_GE(small.width, 919);
  EXPECT_LE(small.width, 920);
  EXPECT_EQ(small.height, 460);
  // Computed from the actual width, as both 919 and 920 are accepted: that gives 99 or 100.
  EXPECT_EQ(small.left, (small.width - 720) / 2);
}

TEST(BackgroundPicture, UniformPictureIsDarkenedToThirtyFivePercent) {
  // Scaled up tenfold, then every channel times 0.35 with the fraction dropped.
  const QImage out = prepare_background(filled(72, 46, QImage::Format_RGB32, QColor(200, 100, 7)));
  ASSERT_EQ(out.size(), QSize(720, 460));
  // Every pixel is compared, borders included, where the resampling filter reaches past the
  // picture and its weights must still add up to one. The channels work out as 70, 35 and 2.45,
  // cut to 2.
  for (int y = 0; y < out.height(); ++y)
    for (int x = 0; x < out.width(); ++x)
      ASSERT_EQ(out.pixelColor(x, y), QColor(70, 35, 2)) << x << "," << y;
  // 20 * 0.35 is 7 exactly, though the product in binary floating point is not.
  EXPECT_EQ(prepare_background(filled(720, 460, QImage::Format_RGB32, QColor(20, 40, 255))).pixelColor(3, 3),
            QColor(7, 14, 89));
}

TEST(BackgroundPicture, LanczosKeepsALinearRampAndSmoothsAStep) {
  // A horizontal ramp 0..255 over 256 columns, shrunk to 128 and grown to 512.
  QImage ramp(256, 8, QImage::Format_RGB888);
  // Red rises, green falls and blue stays flat, so a filter that changes the overall brightness
  // shows up in blue.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 256; ++x) ramp.setPixelColor(x, y, QColor(x, 255 - x, 128));
  const QImage half = lanczos3_resize(ramp, 128, 4);
  ASSERT_EQ(half.size(), QSize(128, 4));
  // Each new pixel covers two old ones, 2x and 2x + 1, whose mean is 2x + 0.5: column 10 should be
  // near 20.5. The outer eight columns are left out because the filter is cut off at the border
  // there.
  for (int x = 8; x < 120; ++x) {
    EXPECT_NEAR(half.pixelColor(x, 2).red(), 2 * x + 0.5, 1.0) << x;
    EXPECT_EQ(half.pixelColor(x, 2).blue(), 128);
  }
  const QImage twice = lanczos3_resize(ramp, 512, 16);
  // Pixel centres are mapped, not corners: column 100 lies at 100.5 / 2 - 0.5 = 49.75 in the
  // source. Without the half pixels the picture would shift.
  for (int x = 16; x < 496; ++x) EXPECT_NEAR(twice.pixelColor(x, 8).red(), (x + 0.5) / 2 - 0.5, 1.0) << x;

  // Same size: unchanged.
  EXPECT_EQ(lanczos3_resize(ramp, 256, 8), ramp);

  // A black/white edge: no pixel leaves 0..255, and the middle of the edge is grey.
  QImage edge(64, 1, QImage::Format_RGB888);
  // Black fills columns 0 to 31 and white 32 to 63, so at half size the edge falls between columns
  // 15 and 16.
  for (int x = 0; x < 64; ++x) edge.setPixelColor(x, 0, x < 32 ? Qt::black : Qt::white);
  // Lanczos weights are partly negative and overshoot beside an edge. Results have to be clamped,
  // or a value just below 0 or above 255 could wrap round to the opposite end.
  const QImage e = lanczos3_resize(edge, 32, 1);
  EXPECT_EQ(e.pixelColor(0, 0), QColor(Qt::black));
  EXPECT_EQ(e.pixelColor(31, 0), QColor(Qt::white));
  EXPECT_GT(e.pixelColor(15, 0).red(), 0);
  EXPECT_LT(e.pixelColor(16, 0).red(), 255);
}

class BackgroundFile : public WindowTest {
 protected:
  std::unique_ptr<PatcherApp> window_with_picture(const fs::path& file) {
    PatcherOptions o = quiet_options();
    o.background_file = file;
    return make_window(o);
  }
};

TEST_F(BackgroundFile, StoredColourShowsWhateverTheAlphaOrPalette) {
  // ARGB32 stores colour and alpha separately, so the colour survives an alpha of 0. A
  // premultiplied format would lose it.
  QImage clear = filled(720, 460, QImage::Format_ARGB32, QColor(200, 100, 7, 0));
  QImage half = filled(720, 460, QImage::Format_ARGB32, QColor(200, 100, 7, 128));
  QImage palette(720, 460, QImage::Format_Indexed8);
  // The pixels hold indexes into this table; fill(1) below selects its second entry, the same
  // colour as in the other two pictures.
  palette.setColorTable({qRgb(0, 0, 0), qRgb(200, 100, 7)});
  palette.fill(1);
  struct Case { const char* what; QImage img; };
  for (const Case& c : {Case{"transparent", clear}, Case{"half transparent", half}, Case{"palette", palette}}) {
    SCOPED_TRACE(c.what);
    const fs::path file = tmp / (std::string(c.what) + ".png");
    // PNG is lossless and the picture already has the window's size, so the colour can be compared
    // exactly.
    ASSERT_TRUE(c.img.save(QString::fromStdString(file.string()), "PNG"));
    auto w = window_with_picture(file);
    ASSERT_EQ(probe(w)._bg_image_ref.size(), QSize(720, 460));
    EXPECT_EQ(probe(w)._bg_image_ref.pixelColor(100, 100), QColor(70, 35, 2));
    // Drawn beneath the controls, at (0, 0).
    EXPECT_EQ(probe(w).bg_canvas->grab().toImage().pixelColor(0, 459), QColor(70, 35, 2));
  }
}

TEST_F(BackgroundFile, MissingOrBrokenPictureLeavesThePlainColour) {
  const fs::path broken = tmp / "broken.png";
  // Begins with the PNG signature, so the file looks like a PNG and fails only once its contents
  // are read.
  write_file(broken, "\x89PNG\r\n\x1a\n not really");
  struct Case { const char* what; fs::path file; bool diagnostic; };
  // A missing picture is normal and stays silent; one that is there but can't be read is reported.
  for (const Case& c : {Case{"missing", tmp / "none.png", false}, Case{"broken", broken, true}}) {
    SCOPED_TRACE(c.what);
    // The capture has to start before the window is made, since the picture is loaded during that.
    testing::internal::CaptureStderr();
    auto w = window_with_picture(c.file);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(probe(w)._bg_image_ref.isNull());
    EXPECT_EQ(probe(w).bg_canvas->grab().toImage().pixelColor(0, 459), QColor("#0d0d10"));
    if (c.diagnostic) {
      // One line of ours (the image library may add its own before it).
      const std::size_t at = err.find("bg load failed: ");
      // Stops here if the text is missing, because the next check uses `at` as an index.
      ASSERT_NE(at, std::string::npos) << err;
      EXPECT_TRUE(at == 0 || err[at - 1] == '\n') << err;
      EXPECT_EQ(err.back(), '\n');
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

TEST_F(BackgroundFile, ShippedPictureIsFoundBesideTheProgram) {
  PatcherOptions o = quiet_options();
  // With no file named, the window has to find its own picture.
  o.background_file.clear();
  auto w = make_window(o);
  ASSERT_FALSE(probe(w)._bg_image_ref.isNull()) << "data/gf_bg.png beside the test program";
  EXPECT_EQ(probe(w)._bg_image_ref.size(), QSize(720, 460));
  // Dimmed: nothing brighter than 0.35 of full white.
  int brightest = 0;
  // Every fifth pixel in both directions is enough of a sample and keeps the loop short.
  for (int y = 0; y < 460; y += 5)
    for (int x = 0; x < 720; x += 5) brightest = std::max(brightest, qMax(qRed(probe(w)._bg_image_ref.pixel(x, y)), qBlue(probe(w)._bg_image_ref.pixel(x, y))));
  // Full white gives 255 * 0.35 = 89.25, cut to 89.
  EXPECT_LE(brightest, 89);
  // An all-black picture would pass the upper limit, so something has to be visible as well.
  EXPECT_GT(brightest, 0);
}

}  // namespace
}  // namespace gf::test
