// The window at the display scales players use and under fonts other than the one the
// layout was drawn with: a background picture of exactly the device's pixels, every
// control's text inside its control, no text over another, one screenshot per case kept
// under build/screenshots for a person to look at. Each case runs in a process of its own,
// since Qt takes the scale and the font resolution once, when it starts.
#include <QAccessible>
#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "window/background.h"
#include "window/canvas.h"
#include "window/layout_fit.h"
#include "window/progress_bar.h"
#include "window/styles.h"
#include "window_fixture.h"

namespace gf::test {
namespace {

namespace fs = std::filesystem;

// ---- in this process ------------------------------------------------------------------

TEST(BackgroundAtDevicePixels, SizeFollowsTheRatio) {
  QImage picture(320, 180, QImage::Format_RGB32);
  picture.fill(QColor(100, 150, 200));
  struct Case { double ratio; QSize size; };
  for (const Case& c : {Case{1.0, {720, 460}}, Case{1.25, {900, 575}}, Case{1.5, {1080, 690}},
                        Case{1.75, {1260, 805}}, Case{2.0, {1440, 920}}, Case{1.1, {792, 506}},
                        Case{1.33, {958, 612}}, Case{0.0, {720, 460}}, Case{-2.0, {720, 460}}}) {
    SCOPED_TRACE(c.ratio);
    EXPECT_EQ(bg_device_size(c.ratio), c.size);
    const QImage out = prepare_background(picture, c.ratio);
    EXPECT_EQ(out.size(), c.size);
    // Drawn at the window's logical size.
    EXPECT_NEAR(out.width() / out.devicePixelRatio(), 720.0, 1.0);
    EXPECT_EQ(out.pixelColor(out.width() / 2, out.height() / 2), QColor(35, 52, 70));
  }
}

// An edge in the picture stays one device pixel wide at 2x, rather than the two a picture
// prepared at 720 × 460 and then doubled would show.
TEST(BackgroundAtDevicePixels, DetailIsKeptAtTwiceTheDensity) {
  QImage stripes(1440, 920, QImage::Format_RGB888);
  for (int y = 0; y < stripes.height(); ++y)
    for (int x = 0; x < stripes.width(); ++x) stripes.setPixelColor(x, y, x % 2 ? Qt::white : Qt::black);
  const QImage out = prepare_background(stripes, 2.0);
  ASSERT_EQ(out.size(), QSize(1440, 920));
  EXPECT_EQ(out.pixelColor(100, 100), QColor(0, 0, 0));
  EXPECT_EQ(out.pixelColor(101, 100), QColor(89, 89, 89));
}

TEST_F(WindowTest, AnotherScreenRatioPreparesThePictureAgain) {
  PatcherOptions o = quiet_options();
  o.background_file.clear();  // the shipped picture, beside the program
  auto w = make_window(o);
  Canvas* canvas = probe(w).bg_canvas;
  const qreal first = probe(w)._bg_image_ref.devicePixelRatio();
  ASSERT_FALSE(probe(w)._bg_image_ref.isNull());
  QSignalSpy asked(canvas, &Canvas::device_ratio_changed);
  canvas->check_ratio(first);  // the same screen: nothing to do
  EXPECT_EQ(asked.count(), 0);
  canvas->check_ratio(1.5);  // moved to a screen at 150 %
  EXPECT_EQ(asked.count(), 1);
  EXPECT_EQ(probe(w)._bg_image_ref.size(), QSize(1080, 690));
  EXPECT_EQ(canvas->image().size(), QSize(1080, 690));
  EXPECT_EQ(canvas->image().devicePixelRatio(), 1.5);
  canvas->check_ratio(1.5);
  EXPECT_EQ(asked.count(), 1);
  canvas->check_ratio(1.0);
  EXPECT_EQ(probe(w)._bg_image_ref.size(), QSize(720, 460));
}

// ---- one process per scale or font -----------------------------------------------------

// What must hold for a window on this process's screen; returns the failures, if any.
std::vector<std::string> check_window_fits(PatcherApp& w) {
  std::vector<std::string> bad;
  auto p = probe(w);
  const auto fail = [&bad](const std::string& what) { bad.push_back(what); };
  const QRect window(0, 0, PatcherApp::WIN_W, PatcherApp::WIN_H);

  // The picture has exactly the device's pixels.
  const qreal ratio = p.bg_canvas->devicePixelRatioF();
  if (p._bg_image_ref.size() != bg_device_size(ratio))
    fail("background " + std::to_string(p._bg_image_ref.width()) + "x" + std::to_string(p._bg_image_ref.height()) +
         " at ratio " + std::to_string(ratio));

  // Every button's text, in each style it can wear, fits inside it.
  struct Button { QPushButton* b; std::vector<ButtonStyle> styles; };
  for (const Button& b : {Button{p.browse_btn, {ButtonStyle::Plain}}, Button{p.patch_btn, {ButtonStyle::Accent}},
                          Button{p.launch_btn, {ButtonStyle::Plain, ButtonStyle::Go}}})
    for (ButtonStyle s : b.styles) {
      const QSize need = button_text_box(b.b, s);
      if (need.width() > b.b->width() || need.height() > b.b->height())
        fail(b.b->objectName().toStdString() + " needs " + std::to_string(need.width()) + "x" +
             std::to_string(need.height()));
      if (!window.contains(b.b->geometry())) fail(b.b->objectName().toStdString() + " leaves the window");
    }
  if (field_height_for_text(p.install_dir) > p.install_dir->height()) fail("folder field too low for its font");

  // Canvas texts (with a long status and detail) inside the window, clear of the controls
  // and of each other.
  w.set_status(QStringLiteral("Downloading data/textures/terrain_01.pak (12/40)\u2026"),
               QStringLiteral("5 files up to date, 35 need patching (412.7 MB)."));
  std::vector<QRect> taken = {p.install_dir->geometry(), p.browse_btn->geometry(), p.progress->geometry(),
                              p.patch_btn->geometry(), p.launch_btn->geometry()};
  for (int i = 0; i < p.bg_canvas->item_count(); ++i) {
    const QRect r = p.bg_canvas->item_rect(i);
    const std::string name = p.bg_canvas->text(i).toStdString();
    if (!window.contains(r)) fail("\"" + name + "\" leaves the window");
    for (const QRect& other : taken)
      if (r.intersects(other)) fail("\"" + name + "\" overlaps another text or control");
    taken.push_back(r);
  }
  return bad;
}

// The child's side: skipped unless started by ScaledWindow below.
TEST_F(WindowTest, ScaledWindowChild) {
  const QByteArray shot = qgetenv("GF_SCALE_SHOT");
  if (shot.isEmpty()) GTEST_SKIP() << "runs in a process of its own, started by ScaledWindow";
  // A system without the window's face, giving it another one with other metrics.
  const QString face = qEnvironmentVariable("GF_SCALE_FONT");
  if (!face.isEmpty()) QFont::insertSubstitution(QStringLiteral("Segoe UI"), face);
  PatcherOptions o = quiet_options();
  o.background_file.clear();  // the shipped picture, beside the program
  auto w = make_window(o);
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  QApplication::processEvents();
  for (const std::string& why : check_window_fits(*w)) ADD_FAILURE() << why;
  const QPixmap pixmap = w->grab();
  const QSize expected = bg_device_size(w->devicePixelRatioF());
  EXPECT_EQ(pixmap.size(), expected);
  fs::create_directories(fs::path(shot.toStdString()).parent_path());
  EXPECT_TRUE(pixmap.save(QString::fromUtf8(shot), "PNG"));
}

struct Scale {
  const char* name;
  const char* scale_factor;  // QT_SCALE_FACTOR
  const char* face;          // in place of "Segoe UI"; empty: the system's choice
};

class ScaledWindow : public ::testing::TestWithParam<Scale> {};

TEST_P(ScaledWindow, FitsAndIsSharp) {
  const Scale& s = GetParam();
  const fs::path shot = fs::path(GF_TEST_BINARY_DIR) / "screenshots" / (std::string("window-") + s.name + ".png");
  fs::remove(shot);
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("QT_SCALE_FACTOR", s.scale_factor);
  if (*s.face) env.insert("GF_SCALE_FONT", s.face);
  env.insert("GF_SCALE_SHOT", QString::fromStdString(shot.string()));
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("--gtest_filter=WindowTest.ScaledWindowChild")});
  ASSERT_TRUE(child.waitForFinished(120000));
  const QString out = QString::fromUtf8(child.readAll());
  EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
  EXPECT_TRUE(out.contains(QStringLiteral("[  PASSED  ] 1 test"))) << out.toStdString();
  EXPECT_TRUE(fs::is_regular_file(shot));
}

INSTANTIATE_TEST_SUITE_P(Scales, ScaledWindow,
                         ::testing::Values(Scale{"100", "1", ""}, Scale{"125", "1.25", ""}, Scale{"150", "1.5", ""},
                                           Scale{"175", "1.75", ""}, Scale{"200", "2", ""},
                                           // Wider letters; a face whose lines are far taller
                                           // than its letters (the one Wine once substituted).
                                           Scale{"150-mono", "1.5", "DejaVu Sans Mono"},
                                           Scale{"100-math", "1", "DejaVu Math TeX Gyre"}),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return "at_" + n;
                         });

}  // namespace
}  // namespace gf::test
