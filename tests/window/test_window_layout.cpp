// What the player sees when the window opens: its frame, the items at their places, the
// version line, and the remembered state.
#include <QApplication>
#include <QFont>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>

#include <string>
#include <vector>

#include "window/canvas.h"
#include "window_fixture.h"

namespace gf::test {
namespace {

using json = nlohmann::ordered_json;

TEST_F(WindowTest, FrameIsFixedDarkAndTitled) {
  auto w = make_window();
  EXPECT_EQ(w->windowTitle().toStdString(), "GlenFallow Patcher");
  EXPECT_EQ(w->size(), QSize(720, 460));
  // Minimum and maximum equal to the size are what keeps the window from being resized.
  EXPECT_EQ(w->minimumSize(), QSize(720, 460));
  EXPECT_EQ(w->maximumSize(), QSize(720, 460));
  EXPECT_EQ(w->findChild<Canvas*>("bg_canvas"), probe(w).bg_canvas);
  EXPECT_EQ(probe(w).bg_canvas->geometry(), QRect(0, 0, 720, 460));
  // Without a picture the canvas shows the window colour behind the controls.
  EXPECT_TRUE(probe(w)._bg_image_ref.isNull());
  // Both sample points lie clear of the controls and texts: one near the lower left corner, one
  // between the detail line and the buttons. What they show is the bare background.
  const QImage shot = probe(w).bg_canvas->grab().toImage();
  EXPECT_EQ(shot.pixelColor(5, 455), QColor("#0d0d10"));
  EXPECT_EQ(shot.pixelColor(400, 320), QColor("#0d0d10"));
}

TEST_F(WindowTest, ControlsSitAtTheirRectangles) {
  auto w = make_window();
  // Each rectangle is x, y, width, height. The rows keep a margin of 32 in a window 720 wide: the
  // progress bar ends at 32 + 656 = 688, and Browse and Launch end there too, at 600 + 88. The
  // field ends at 592, which leaves 8 before Browse.
  struct Case { const char* name; QRect rect; };
  for (const Case& c : {Case{"install_dir", {32, 144, 560, 36}}, Case{"browse_btn", {600, 144, 88, 36}},
                        Case{"progress", {32, 210, 656, 16}}, Case{"patch_btn", {32, 380, 160, 44}},
                        Case{"launch_btn", {600, 380, 88, 44}}}) {
    QWidget* child = probe(w).bg_canvas->findChild<QWidget*>(c.name);
    ASSERT_NE(child, nullptr) << c.name;
#ifdef _WIN32
    // The system's faces may be wider than the layout's (Wine's are): buttons then grow
    // leftwards and the field yields what they take, within their row.
    EXPECT_EQ(child->geometry().top(), c.rect.top()) << c.name;
    // Height may grow with the face, but the top edge stays, so a row still begins where the
    // layout puts it.
    EXPECT_GE(child->geometry().height(), c.rect.height()) << c.name;
#else
    EXPECT_EQ(child->geometry(), c.rect) << c.name;
#endif
  }
  // As drawn: "&&" shows one "&", a lone "&" marks a shortcut and is not shown.
  const auto shown = [](const QPushButton* b) {
    // Each "&" is replaced by the character after it, so "Check && Patch" becomes "Check & Patch"
    // and "&Launch" would become "Launch". text() returns a copy, so the button keeps its own
    // label.
    return b->text().replace(QRegularExpression("&(.)"), "\\1").toStdString();
  };
  EXPECT_EQ(shown(probe(w).browse_btn), "Browse\u2026");
  EXPECT_EQ(shown(probe(w).patch_btn), "Check & Patch");
  EXPECT_EQ(shown(probe(w).launch_btn), "Launch");
  EXPECT_EQ(probe(w).browse_btn->property("gfStyle").toString().toStdString(), "plain");
  EXPECT_EQ(probe(w).patch_btn->property("gfStyle").toString().toStdString(), "Accent");
  EXPECT_EQ(probe(w).launch_btn->property("gfStyle").toString().toStdString(), "plain");
  EXPECT_TRUE(probe(w).patch_btn->isEnabled());
  // With no settings there is no installed version to match, so Launch starts switched off.
  EXPECT_FALSE(probe(w).launch_btn->isEnabled());
  EXPECT_FALSE(probe(w).progress->isTextVisible());
  EXPECT_EQ(probe(w).progress->orientation(), Qt::Horizontal);
  EXPECT_EQ(probe(w).progress->value(), 0);
}

TEST_F(WindowTest, TextItemsInTableOrderAndPlace) {
  write_settings(json{{"install_dir", "/games/gf"}, {"installed_version", "1.4.2"}});
  auto w = make_window();
  const Canvas& c = *probe(w).bg_canvas;
  struct Item {
    // For a centred item this is the middle of its text; for the others it is the left edge and
    // the vertical middle.
    QPoint pos;
    bool centred;  // else west-anchored
    int points;
    bool bold;
    const char* colour;
    const char* text;
  };
  const std::vector<Item> items = {
      {{360, 36}, true, 22, true, "#ffa033", "GlenFallow Patcher"},
      {{360, 70}, true, 9, false, "#cfcfcf",
       "Patches the client. Your settings, hotkeys, and macros are preserved."},
      {{360, 92}, true, 9, true, "#ffa033", "Installed: 1.4.2    Latest: checking\u2026"},
      {{32, 120}, false, 10, true, "#e8e8e8", "Game folder (where gh.exe is located)"},
      {{32, 244}, false, 10, false, "#ffffff", "Ready."},
      {{32, 268}, false, 9, false, "#cfcfcf", ""},
  };
  // Must hold before the loop, which uses the item's id as an index into the table.
  ASSERT_EQ(c.item_count(), static_cast<int>(items.size()));
  // These ids are positions in the table above: the version line is its third row, status and
  // detail are its last two. An item added before them would shift the ids.
  EXPECT_EQ(probe(w)._version_id, 2);
  EXPECT_EQ(probe(w)._status_id, 4);
  EXPECT_EQ(probe(w)._detail_id, 5);
  for (int i = 0; i < c.item_count(); ++i) {
    const Item& it = items[static_cast<std::size_t>(i)];
    SCOPED_TRACE(it.text);
    EXPECT_EQ(c.text(i).toStdString(), it.text);
    EXPECT_EQ(c.item_colour(i), QColor(it.colour));
    EXPECT_EQ(c.item_font(i).pointSize(), it.points);
    EXPECT_EQ(c.item_font(i).bold(), it.bold);
    EXPECT_EQ(c.item_font(i).family().toStdString(), "Segoe UI");
    const QRect r = c.item_rect(i);
    // One pixel of leeway, because QRect::center() works in whole numbers: a rectangle from 0 with
    // height 4 has its centre at 1, not 1.5 or 2.
    EXPECT_LE(std::abs(r.center().y() - it.pos.y()), 1);
    if (it.centred) {
      EXPECT_LE(std::abs(r.center().x() - it.pos.x()), 1);
    } else {
      // The left edge has no rounding in it, so it must match exactly.
      EXPECT_EQ(r.left(), it.pos.x());
    }
  }
  EXPECT_EQ(probe(w).install_dir->text().toStdString(), "/games/gf");
  EXPECT_EQ(probe(w).install_dir->font().family().toStdString(), "Segoe UI");
  EXPECT_EQ(probe(w).install_dir->font().pointSize(), 9);
}

// Where Segoe UI is missing (Wine, a trimmed Windows) every text falls back to a sans face:
// each font the window uses names fallbacks and hints sans-serif, the buttons' included,
// whose look (size, weight) still follows their style.
TEST_F(WindowTest, EveryTextFallsBackToASansFace) {
  auto w = make_window();
  // Qt finishes styling a widget no later than its first showing, so the fonts are read after
  // that, as the player will see them.
  w->show();
  QApplication::processEvents();
  struct Case { std::string what; QFont font; int points; bool bold; };
  std::vector<Case> cases = {
      {"browse_btn", probe(w).browse_btn->font(), 10, false},
      {"patch_btn", probe(w).patch_btn->font(), 11, true},
      {"launch_btn", probe(w).launch_btn->font(), 10, false},
      {"install_dir", probe(w).install_dir->font(), 9, false},
  };
  const Canvas& c = *probe(w).bg_canvas;
  // Canvas items are entered with their own size and weight, so what counts for them here is the
  // hint and the fallback families. Their sizes and weights are pinned by the table in
  // TextItemsInTableOrderAndPlace.
  for (int i = 0; i < c.item_count(); ++i)
    cases.push_back({"canvas item " + std::to_string(i), c.item_font(i), c.item_font(i).pointSize(), c.item_font(i).bold()});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(k.font.styleHint(), QFont::SansSerif);
    const QStringList families = k.font.families();
    ASSERT_FALSE(families.isEmpty());
    // The order matters: Qt tries the families from the front, so the layout's own face must come
    // before the fallbacks.
    EXPECT_EQ(families.front().toStdString(), "Segoe UI");
    EXPECT_TRUE(families.contains(QStringLiteral("Tahoma")));
    EXPECT_TRUE(families.contains(QStringLiteral("DejaVu Sans")));
    EXPECT_EQ(k.font.pointSize(), k.points);
    EXPECT_EQ(k.font.bold(), k.bold);
  }
}

// The folder's text sits in the middle of its field whatever face the system gives the
// window: a substitute font with odd metrics once drew it above the field's top edge.
TEST_F(WindowTest, FolderTextIsCentredInItsField) {
  auto w = make_window();
  QLineEdit* field = probe(w).install_dir;
  field->setText(QStringLiteral("C:\\GlenFallow\\HHHH"));
  w->show();
  QApplication::processEvents();
  // Looks at the drawn pixels, because the field's geometry can be right while its text sits too
  // high or too low.
  const QImage img = field->grab().toImage();
  const QColor background("#1c1c20");
  int first = -1, last = -1;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      const QColor c = img.pixelColor(x, y);
      // Adds up the differences of the three channels and counts a pixel as ink above 120. Against
      // this background (28, 28, 32) the grey (68, 68, 72) differs by 40 three times, exactly 120,
      // and is still ignored. Faint smoothing at the edges of letters is left out this way.
      if (std::abs(c.red() - background.red()) + std::abs(c.green() - background.green()) +
              std::abs(c.blue() - background.blue()) > 120) {
        // `first` is set once, by the topmost row with ink, while `last` moves down with each
        // later one. One such pixel settles a row, hence the break.
        if (first < 0) first = y;
        last = y;
        break;
      }
    }
  // Without any ink both stay at -1, and the checks below would speak of a position that does not
  // exist.
  ASSERT_GE(first, 0) << "no text drawn";
  EXPECT_GT(first, 2) << "text touches the top edge";
  EXPECT_LT(last, img.height() - 3) << "text touches the bottom edge";
  // In a field 36 rows high the middle is 18, so the middle of the ink may lie between 14 and 22.
  // The leeway allows for faces that divide the space above and below their letters unevenly.
  EXPECT_LE(std::abs((first + last) / 2 - img.height() / 2), 4) << "ink rows " << first << ".." << last;
}

TEST_F(WindowTest, WithoutSettingsTheVersionLineSaysUnknown) {
  auto w = make_window();
  EXPECT_EQ(probe(w).bg_canvas->text(probe(w)._version_id).toStdString(), "Installed: unknown    Latest: checking\u2026");
  EXPECT_FALSE(w->is_busy());
  // No value at all, which is not the same as an empty version sent by the server.
  EXPECT_FALSE(probe(w).latest_version.has_value());
}

TEST_F(WindowTest, VersionLineForEveryKindOfLabel) {
  auto w = make_window();
  struct Label { VersionLabel value; std::string shown; };
  // A number is shown in its shortest form that still tells a decimal from a whole number: 2.0
  // keeps its ".0", and 7 stays "7". 1.10 and 1.1 are the same double, so the second digit cannot
  // come back. An empty string and a missing label both show as nothing here.
  const std::vector<Label> labels = {
      {json("1.4.2"), "1.4.2"}, {json(2.0), "2.0"}, {json(1.10), "1.1"},
      {json(7), "7"},           {json(""), ""},     {std::nullopt, ""},
  };
  for (const Label& installed : labels)
    for (const Label& latest : labels) {
      probe(w).installed_version = installed.value;
      probe(w).latest_version = latest.value;
      // Assigning the fields does not redraw the line, so the refresh is called by hand.
      probe(w)._refresh_version_line();
      const std::string expected = "Installed: " + (installed.shown.empty() ? "unknown" : installed.shown) +
                                   "    Latest: " + (latest.shown.empty() ? "checking\u2026" : latest.shown);
      EXPECT_EQ(probe(w).bg_canvas->text(probe(w)._version_id).toStdString(), expected);
    }
}

TEST_F(WindowTest, LaunchLightsOnlyWhenInSync) {
  auto w = make_window();
  struct Case { VersionLabel installed, latest; bool lit; };
  // Launch needs two labels that are present, not null and equal as JSON values. The string "1"
  // and the number 1 differ in type, while 1 and 1.0 compare equal as numbers. Two missing labels
  // or two nulls match each other but say nothing about the game, so they leave Launch off.
  const std::vector<Case> cases = {
      {json("1.4.2"), json("1.4.2"), true},
      {json("1.4.2"), json("1.4.3"), false},
      {json(""), json(""), true},  // present though not known
      {json("1"), json(1), false},
      {json(1), json(1.0), true},
      {std::nullopt, std::nullopt, false},
      {json(nullptr), json(nullptr), false},
      {json("1.4.2"), std::nullopt, false},
      {std::nullopt, json("1.4.2"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(label_text(c.installed) + " vs " + label_text(c.latest));
    // One window goes through the cases in turn, so Launch must also go dark again: the first case
    // lights it and the second has to put it out.
    probe(w).installed_version = c.installed;
    probe(w).latest_version = c.latest;
    probe(w)._update_launch_state();
    EXPECT_EQ(probe(w).launch_btn->isEnabled(), c.lit);
    // The style changes together with the enabled state, so a lit button also looks lit.
    EXPECT_EQ(probe(w).launch_btn->property("gfStyle").toString().toStdString(), c.lit ? "Go" : "plain");
  }
}

TEST_F(WindowTest, StatusSetsBothLinesAndOneTextClearsTheDetail) {
  auto w = make_window();
  std::vector<std::pair<QString, QString>> seen;
  // Connected after the window is built, so the list holds just the two calls below and not the
  // opening status.
  QObject::connect(w.get(), &PatcherApp::status_shown,
                   [&](const QString& t, const QString& d) { seen.emplace_back(t, d); });
  w->set_status("Working", "step 1");
  EXPECT_EQ(probe(w).bg_canvas->text(probe(w)._status_id), "Working");
  EXPECT_EQ(probe(w).bg_canvas->text(probe(w)._detail_id), "step 1");
  // Leaving out the detail clears it, so "step 1" cannot stay on screen beneath a status it does
  // not belong to.
  w->set_status("Done.");
  EXPECT_EQ(probe(w).bg_canvas->text(probe(w)._status_id), "Done.");
  EXPECT_EQ(probe(w).bg_canvas->text(probe(w)._detail_id), "");
  // One signal per call with both texts in it; two would mean that the lines are announced
  // separately.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].second, "");
}

}  // namespace
}  // namespace gf::test
