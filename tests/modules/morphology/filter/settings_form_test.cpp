// Tests of SettingsForm, driven by key and mouse events on the offscreen platform.
#include "modules/morphology/filter/settings_form.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QScreen>
#include <QSet>
#include <QTest>
#include <climits>

#include "tests/support/qt_application_env.h"

namespace {

// The expected Hungarian texts stand in the source as UTF-8 bytes. They are decoded here
// explicitly, so that accented letters and the multiplication sign compare as the same characters
// the form shows.
QString Q(const char* utf8) {
  return QString::fromUtf8(utf8);
}

// Sets just the two fields named by the parameters. The rest of the record, its structuring
// element included, stays as a freshly constructed filtersettings has it, and a test that needs
// another element changes it afterwards.
filtersettings Record(int32_t limit, int32_t alternating) {
  filtersettings record;
  record.iterations_limit = limit;
  record.alternating = alternating;
  return record;
}

// Shows `form` and makes it the active window, so that focus and keys behave as for a user.
void ShowActive(SettingsForm& form) {
  form.show();
  form.activateWindow();
  // A fatal assertion in a helper returns from the helper alone. If the window does not become
  // active, the failure is recorded but the calling test goes on, so focus checks after it may
  // fail as a consequence.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
}

// One opening of the form: what the record holds before, what the controls show, and what the
// record holds after. Negative limits are erosions and positive ones dilations.
struct Opening {
  const char* name;
  int32_t limit, alternating;  // stored in the record
  // The bar has no gap at zero: positions from 0 up stand for one dilation more than their number,
  // while negative positions equal the limit. So limit 5 opens at 4, limit 1 at 0 and limit -3 at
  // -3.
  int position;                // where the scroll bar opens
  const char* label;
  bool ticked;
  const char* box;
  // These differ from the stored values where the form normalises them: limit 0 becomes 1, limits
  // beyond 25 either way are clamped, and an alternating value other than 1 becomes 0.
  int32_t limit_after, alternating_after;  // the record once the form is built
};

// Besides plain values, the rows cover both ends of the range, values past them and the int32
// extremes, where negating or adjusting the limit before clamping it could overflow. The last two
// rows show that 2 and -1 do not count as ticked, although they are not zero.
const Opening kOpenings[] = {
    {"nothing_to_do", 0, 0, 0, "Aktuális beállítás: Kiterjedés mértéke: 1 iteráció", false,
     "Váltakozó végrehajtás: (Kiterjedés->Erózió) X 1", 1, 0},
    {"one_dilation", 1, 0, 0, "Aktuális beállítás: Kiterjedés mértéke: 1 iteráció", false,
     "Váltakozó végrehajtás: (Kiterjedés->Erózió) X 1", 1, 0},
    {"three_erosions_alternating", -3, 1, -3, "Aktuális beállítás: Erózió mértéke: 3 iteráció",
     true, "Váltakozó végrehajtás: (Erózió->Kiterjedés) X 3", -3, 1},
    {"most_dilations", 25, 0, 24, "Aktuális beállítás: Kiterjedés mértéke: 25 iteráció", false,
     "Váltakozó végrehajtás: (Kiterjedés->Erózió) X 25", 25, 0},
    {"most_erosions", -25, 1, -25, "Aktuális beállítás: Erózió mértéke: 25 iteráció", true,
     "Váltakozó végrehajtás: (Erózió->Kiterjedés) X 25", -25, 1},
    {"above_range", 1000, 0, 24, "Aktuális beállítás: Kiterjedés mértéke: 25 iteráció", false,
     "Váltakozó végrehajtás: (Kiterjedés->Erózió) X 25", 25, 0},
    {"below_range", -1000, 0, -25, "Aktuális beállítás: Erózió mértéke: 25 iteráció", false,
     "Váltakozó végrehajtás: (Erózió->Kiterjedés) X 25", -25, 0},
    {"largest_int", INT32_MAX, 1, 24, "Aktuális beállítás: Kiterjedés mértéke: 25 iteráció", true,
     "Váltakozó végrehajtás: (Kiterjedés->Erózió) X 25", 25, 1},
    {"smallest_int", INT32_MIN, 0, -25, "Aktuális beállítás: Erózió mértéke: 25 iteráció", false,
     "Váltakozó végrehajtás: (Erózió->Kiterjedés) X 25", -25, 0},
    {"alternating_two", 5, 2, 4, "Aktuális beállítás: Kiterjedés mértéke: 5 iteráció", false,
     "Váltakozó végrehajtás: (Kiterjedés->Erózió) X 5", 5, 0},
    {"alternating_negative", -1, -1, -1, "Aktuális beállítás: Erózió mértéke: 1 iteráció", false,
     "Váltakozó végrehajtás: (Erózió->Kiterjedés) X 1", -1, 0},
};

TEST(SettingsForm, OpensOnTheRecordAndNormalisesIt) {
  for (const Opening& row : kOpenings) {
    SCOPED_TRACE(row.name);
    filtersettings record = Record(row.limit, row.alternating);
    // The form gets a pointer to the record and works on it directly, so the record must outlive
    // the form. It is declared first and therefore destroyed last.
    SettingsForm form(&record);
    EXPECT_EQ(form.FilterSetting, &record);
    // A form that was just opened already counts as cancelled, so closing it by any way that
    // leaves the flag alone reports a cancel.
    EXPECT_TRUE(form.FilterCancelled);
    // The flag must be down again once the constructor returns.
    EXPECT_FALSE(form.init);
    EXPECT_EQ(form.HScrollBarIterations->value(), row.position);
    EXPECT_EQ(form.LabelIterations->text(), Q(row.label));
    EXPECT_EQ(form.CheckBoxAlternate->isChecked(), row.ticked);
    EXPECT_EQ(form.CheckBoxAlternate->text(), Q(row.box));
    // No event has been sent yet, so a changed value here was written while the form was being
    // built. With 1000 stored, the bar stops at 24 and the record reads 25.
    EXPECT_EQ(record.iterations_limit, row.limit_after);
    EXPECT_EQ(record.alternating, row.alternating_after);
  }
}

// The element row: a brick's size in the spin boxes, edited into the record; the cross and other
// footprints as read-only text.
TEST(SettingsForm, ElementRow) {
  // This local type hides the Opening of the file's scope inside this test. Its two pointers also
  // choose the case: a row with a footprint has a text, and a row without one expects the spin
  // boxes.
  struct Opening {
    const char* name;
    int32_t width, height;
    const char* footprint;  // null: a brick
    const char* text;       // null: the spin boxes
  };
  const Opening openings[] = {
      {"square", 3, 3, nullptr, nullptr},
      {"line", 101, 1, nullptr, nullptr},
      {"cross", 3, 3, "010/111/010", "Szerkesztőelem: kereszt (3 × 3)"},
      {"footprint", 4, 2, "0110/1001", "Szerkesztőelem: egyedi minta (4 × 2)"},
  };
  for (const Opening& o : openings) {
    SCOPED_TRACE(o.name);
    filtersettings record = Record(-1, 0);
    record.element.width = o.width;
    record.element.height = o.height;
    if (o.footprint != nullptr) {
      record.element.has_mask = 1;
      for (int32_t i = 0; i < o.height; ++i) {
        // The row is cleared before its cells are set, so that a '0' in the footprint means an
        // unset cell whatever the mask held before.
        record.element.ClearMaskRow(i);
        for (int32_t j = 0; j < o.width; ++j) {
          // A footprint row takes width + 1 characters because of the slash after it. In
          // "0110/1001", with width 4, row 1 column 0 is at 1 * 5 + 0 = 5, the first '1' after the
          // slash.
          if (o.footprint[i * (o.width + 1) + j] == '1') record.element.SetCell(i, j);
        }
      }
    }
    // Copied before the form is built, so that the comparisons below also catch a change made by
    // the constructor.
    const ElementSetting opened = record.element;
    SettingsForm form(&record);
    // isVisible() is true only when the parent window is shown too, so without this call the
    // checks for visible controls would fail.
    form.show();
    EXPECT_EQ(form.SpinElementWidth->isVisible(), o.text == nullptr);
    EXPECT_EQ(form.SpinElementHeight->isVisible(), o.text == nullptr);
    EXPECT_EQ(form.LabelElement->isVisible(), o.text != nullptr);
    if (o.text != nullptr) {
      EXPECT_EQ(form.LabelElement->text(), Q(o.text));
      // The form is 395 pixels wide and QRect::right() is the last column inside the rectangle, so
      // 394 is the last column where the text is not cut off.
      EXPECT_LE(form.LabelElement->geometry().right(), 394);
      // A hidden spin box still accepts a value from code. With a mask in the record that must not
      // reach the element, whose width has to keep matching its footprint.
      form.SpinElementWidth->setValue(7);
      EXPECT_EQ(record.element, opened);
      continue;
    }
    EXPECT_EQ(form.LabelElementWidth->text(), Q("Szerkesztőelem szélessége:"));
    EXPECT_EQ(form.LabelElementHeight->text(), Q("magassága:"));
    EXPECT_EQ(form.SpinElementWidth->value(), o.width);
    EXPECT_EQ(form.SpinElementHeight->value(), o.height);
    EXPECT_EQ(form.SpinElementWidth->minimum(), 1);
    EXPECT_EQ(form.SpinElementHeight->maximum(), 32767);
    // Merely opening the form on a brick must leave its element alone, unlike the iteration limit,
    // which may be normalised.
    EXPECT_EQ(record.element, opened);
    // Both values lie outside the spin boxes' range. QSpinBox clamps them, 40000 to 32767 and 0 to
    // 1, and the record must receive the clamped numbers rather than those passed in.
    form.SpinElementWidth->setValue(40000);
    form.SpinElementHeight->setValue(0);
    EXPECT_EQ(record.element.width, 32767);
    EXPECT_EQ(record.element.height, 1);
  }
}

TEST(SettingsForm, FormPropertiesAndLayout) {
  filtersettings record = Record(0, 0);
  SettingsForm form(&record);
  EXPECT_EQ(form.objectName(), "SettingsForm");
  EXPECT_EQ(form.windowTitle(), Q("Kiterjedés, Erózió (Dilation, Erosion)"));
  // Equal minimum and maximum sizes keep the user from resizing the window, which the fixed
  // positions checked below rely on.
  EXPECT_EQ(form.minimumSize(), QSize(395, 160));
  EXPECT_EQ(form.maximumSize(), QSize(395, 160));
  // This reads the palette; that the background is really painted in this colour is checked on the
  // picture in the last test.
  EXPECT_EQ(form.palette().color(QPalette::Window), QColor(192, 192, 192));
  const Qt::WindowFlags flags = form.windowFlags();
  // The window type shares its integer with the hint flags, so it has to be masked out before it
  // can be compared.
  EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool);  // no taskbar entry
  // The two hints are tested together: either one being set makes the expression non-zero and
  // fails the check.
  EXPECT_FALSE(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  // A default or auto-default push button can be pressed by Enter without the user aiming at it.
  // EnterAndEscapeDoNotClose checks the behaviour that depends on this.
  EXPECT_FALSE(form.ButtonApply->autoDefault() || form.ButtonApply->isDefault());
  EXPECT_FALSE(form.ButtonCancel->autoDefault() || form.ButtonCancel->isDefault());
  EXPECT_EQ(form.ButtonApply->text(), "Apply");
  EXPECT_EQ(form.ButtonCancel->text(), "Cancel");
  EXPECT_EQ(form.LabelInfo->text(),
            Q("A csúszka középtől való balra húzásával az Erózió mértéke, jobbra húzásával "
              "pedig a Kiterjedés mértéke állítható be."));
  EXPECT_TRUE(form.LabelInfo->wordWrap());
  EXPECT_EQ(form.HScrollBarIterations->orientation(), Qt::Horizontal);
  // The range is lopsided because position 0 already means one dilation: -25 to -1 give 25
  // erosions and 0 to 24 give 25 dilations, 50 settings in all.
  EXPECT_EQ(form.HScrollBarIterations->minimum(), -25);
  EXPECT_EQ(form.HScrollBarIterations->maximum(), 24);
  EXPECT_EQ(form.HScrollBarIterations->singleStep(), 1);
  // The page step equals the single step, so a click in the groove changes the setting by one as
  // an arrow does.
  EXPECT_EQ(form.HScrollBarIterations->pageStep(), 1);

  // Fixed boxes; the two auto-sized controls keep their corner and fit their text.
  struct Place {
    QWidget* widget;
    const char* name;
    QRect rect;
    // When true, just the corner of the rectangle is compared and the size must equal the size
    // hint, because it depends on the font. The width and height in such a row are not read.
    bool auto_size;
  };
  const Place places[] = {
      {form.ButtonApply, "ButtonApply", {314, 10, 75, 23}, false},
      {form.ButtonCancel, "ButtonCancel", {314, 39, 75, 23}, false},
      {form.LabelInfo, "LabelInfo", {12, 10, 296, 33}, false},
      {form.HScrollBarIterations, "HScrollBarIterations", {9, 74, 380, 17}, false},
      {form.LabelIterations, "LabelIterations", {12, 49, 93, 13}, true},
      {form.CheckBoxAlternate, "CheckBoxAlternate", {9, 103, 134, 17}, true},
      {form.LabelElementWidth, "LabelElementWidth", {12, 131, 0, 0}, true},
      {form.SpinElementWidth, "SpinElementWidth", {164, 127, 62, 21}, false},
      {form.LabelElementHeight, "LabelElementHeight", {238, 131, 0, 0}, true},
      {form.SpinElementHeight, "SpinElementHeight", {305, 127, 62, 21}, false},
  };
  for (const Place& place : places) {
    SCOPED_TRACE(place.name);
    // The lookup goes by object name, so it fails if a control is renamed or its name is given to
    // another one.
    EXPECT_EQ(form.findChild<QWidget*>(place.name), place.widget);
    EXPECT_EQ(place.widget->parentWidget(), &form);
    if (place.auto_size) {
      EXPECT_EQ(place.widget->pos(), place.rect.topLeft());
      EXPECT_EQ(place.widget->size(), place.widget->sizeHint());
      // The text may grow with the font, but it must still end inside the form's 395 columns.
      EXPECT_LE(place.widget->geometry().right(), 394);
    } else {
      EXPECT_EQ(place.widget->geometry(), place.rect);
    }
  }
  // Each element label ends before its spin box.
  EXPECT_LT(form.LabelElementWidth->geometry().right(), 164);
  // The limits 164 and 305 are the left edges of the two spin boxes in the table above and have to
  // move with them.
  EXPECT_LT(form.LabelElementHeight->geometry().right(), 305);
  // The info text fits its box at the chosen font.
  const QRect needed = form.LabelInfo->fontMetrics().boundingRect(
      QRect(0, 0, 296, 1000), Qt::TextWordWrap, form.LabelInfo->text());
  // The text is wrapped to the label's width of 296 in a box 1000 high, so its height is measured
  // without being cut. It must then fit the label's 33 pixels.
  EXPECT_LE(needed.height(), 33);
}

TEST(SettingsForm, OpensCentredWithFocusOnApplyAndTabsInOrder) {
  filtersettings record = Record(0, 0);
  SettingsForm form(&record);
  ShowActive(form);
  const QPoint centre = form.screen()->availableGeometry().center();
  // The allowance of 2 covers both axes together and leaves room for rounding when a size or a
  // margin is odd.
  EXPECT_LE((form.frameGeometry().center() - centre).manhattanLength(), 2);
  // The first button stands at the end again, so the last Tab checks that the chain closes into a
  // ring.
  const QWidget* order[] = {form.ButtonApply,          form.ButtonCancel,
                            form.HScrollBarIterations, form.CheckBoxAlternate,
                            form.SpinElementWidth,     form.SpinElementHeight,
                            form.ButtonApply};
  EXPECT_EQ(QApplication::focusWidget(), order[0]);
  for (size_t i = 1; i < std::size(order); ++i) {
    // The key goes to whatever holds the focus now, not to the widget the table expects, so the
    // real chain is followed even after a mismatch.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), order[i]) << "after " << i << " tabs";
  }
}

TEST(SettingsForm, ScrollingRewritesLabelBoxTextAndLimit) {
  struct Step {
    const char* name;
    Qt::Key key;  // Qt::Key_unknown: click the bar at (click_x, 8) instead
    // Measured in the bar's own coordinates. The bar is 380 x 17, so y = 8 is its middle row, and
    // x = 4 and x = 375 fall on the arrows at its two ends.
    int click_x;
    // From the starting limit 1, one step left gives -1, not 0, and one step right gives 2.
    int32_t limit;
    const char* label;
    const char* box;
  };
  // clang-format off
  const Step steps[] = {
      {"left_to_first_erosion", Qt::Key_Left, 0, -1,
       "Aktuális beállítás: Erózió mértéke: 1 iteráció",
       "Váltakozó végrehajtás: (Erózió->Kiterjedés) X 1"},
      {"right_to_two_dilations", Qt::Key_Right, 0, 2,
       "Aktuális beállítás: Kiterjedés mértéke: 2 iteráció",
       "Váltakozó végrehajtás: (Kiterjedés->Erózió) X 2"},
      {"home_to_left_end", Qt::Key_Home, 0, -25,
       "Aktuális beállítás: Erózió mértéke: 25 iteráció",
       "Váltakozó végrehajtás: (Erózió->Kiterjedés) X 25"},
      {"end_to_right_end", Qt::Key_End, 0, 25,
       "Aktuális beállítás: Kiterjedés mértéke: 25 iteráció",
       "Váltakozó végrehajtás: (Kiterjedés->Erózió) X 25"},
      {"left_arrow_click", Qt::Key_unknown, 4, -1,
       "Aktuális beállítás: Erózió mértéke: 1 iteráció",
       "Váltakozó végrehajtás: (Erózió->Kiterjedés) X 1"},
      {"right_arrow_click", Qt::Key_unknown, 375, 2,
       "Aktuális beállítás: Kiterjedés mértéke: 2 iteráció",
       "Váltakozó végrehajtás: (Kiterjedés->Erózió) X 2"},
      // A click in the groove moves by the large change, which is 1 as well.
      {"groove_click_left_of_the_handle", Qt::Key_unknown, 60, -1,
       "Aktuális beállítás: Erózió mértéke: 1 iteráció",
       "Váltakozó végrehajtás: (Erózió->Kiterjedés) X 1"},
      {"groove_click_right_of_the_handle", Qt::Key_unknown, 320, 2,
       "Aktuális beállítás: Kiterjedés mértéke: 2 iteráció",
       "Váltakozó végrehajtás: (Kiterjedés->Erózió) X 2"},
  };
  // clang-format on
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // A new record and form for each step, so the steps do not build on one another. The stored 0
    // opens at position 0, and the ticked box lets the test see whether scrolling disturbs it.
    filtersettings record = Record(0, 1);
    SettingsForm form(&record);
    ShowActive(form);
    // The steps' results count from this limit, so the test stops here if the form opened
    // elsewhere.
    ASSERT_EQ(record.iterations_limit, 1);
    if (step.key != Qt::Key_unknown) {
      QTest::keyClick(form.HScrollBarIterations, step.key);
    } else {
      QTest::mouseClick(form.HScrollBarIterations, Qt::LeftButton, {}, QPoint(step.click_x, 8));
    }
    // The record must follow the bar at once, without Apply being pressed.
    EXPECT_EQ(record.iterations_limit, step.limit);
    EXPECT_EQ(record.alternating, 1);
    EXPECT_EQ(form.LabelIterations->text(), Q(step.label));
    EXPECT_EQ(form.CheckBoxAlternate->text(), Q(step.box));
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(form.FilterCancelled);
  }
}

TEST(SettingsForm, TickingTheBoxWritesAlternatingOnly) {
  filtersettings record = Record(-3, 0);
  SettingsForm form(&record);
  ShowActive(form);
  struct Step {
    bool space;  // else a mouse click
    int32_t alternating;
  };
  // The four steps share one form and alternate 1, 0, 1, 0, so each depends on the state the one
  // before left. Both ways of toggling are thus tried in both directions.
  for (const Step step : {Step{false, 1}, Step{false, 0}, Step{true, 1}, Step{true, 0}}) {
    if (step.space) {
      QTest::keyClick(form.CheckBoxAlternate, Qt::Key_Space);
    } else {
      // The point lies near the box's left edge, on the tick mark rather than in the text, whose
      // width depends on the font.
      QTest::mouseClick(form.CheckBoxAlternate, Qt::LeftButton, {}, QPoint(6, 8));
    }
    EXPECT_EQ(record.alternating, step.alternating);
    EXPECT_EQ(form.CheckBoxAlternate->isChecked(), step.alternating == 1);
    // The sign and size of the limit must survive each toggle, and so must the box's text, which
    // is derived from the limit and not from the tick.
    EXPECT_EQ(record.iterations_limit, -3);
    EXPECT_EQ(form.CheckBoxAlternate->text(), Q("Váltakozó végrehajtás: (Erózió->Kiterjedés) X 3"));
  }
}

TEST(SettingsForm, OnlyApplyClearsCancelledAndEveryWayCloses) {
  enum class Way { click_apply, space_apply, click_cancel, space_cancel, close_box };
  struct Closing {
    const char* name;
    Way way;
    bool cancelled;
  };
  const Closing closings[] = {
      {"click_apply", Way::click_apply, false},  {"space_on_apply", Way::space_apply, false},
      {"click_cancel", Way::click_cancel, true}, {"space_on_cancel", Way::space_cancel, true},
      {"close_box", Way::close_box, true},
  };
  for (const Closing& closing : closings) {
    SCOPED_TRACE(closing.name);
    // Limit 2 opens at position 1. The two Left keys below move it to 0 and then to -1, so the
    // limit goes from 2 through 1 to -1, crossing from dilation to erosion.
    filtersettings record = Record(2, 0);
    SettingsForm form(&record);
    ShowActive(form);
    // The edits come before the closing, so that each way of closing starts from a record that has
    // already been changed.
    QTest::keyClick(form.HScrollBarIterations, Qt::Key_Left);
    QTest::keyClick(form.HScrollBarIterations, Qt::Key_Left);
    QTest::mouseClick(form.CheckBoxAlternate, Qt::LeftButton, {}, QPoint(6, 8));
    switch (closing.way) {
      case Way::click_apply:
        // Without a position, QTest clicks the middle of the widget.
        QTest::mouseClick(form.ButtonApply, Qt::LeftButton);
        break;
      case Way::space_apply:
        // The key is sent to the button itself. keyClick presses and releases it, and a push
        // button acts on the release of Space.
        QTest::keyClick(form.ButtonApply, Qt::Key_Space);
        break;
      case Way::click_cancel:
        QTest::mouseClick(form.ButtonCancel, Qt::LeftButton);
        break;
      case Way::space_cancel:
        QTest::keyClick(form.ButtonCancel, Qt::Key_Space);
        break;
      case Way::close_box:
        form.close();
        break;  // what the window manager's close box sends
    }
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(form.FilterCancelled, closing.cancelled);
    // The edits stay in the record after a cancel as well: the form does not restore the old
    // values, so its caller has to look at FilterCancelled before using them.
    EXPECT_EQ(record.iterations_limit, -1);
    EXPECT_EQ(record.alternating, 1);
  }
}

// All five targets get the three keys on one form, 15 key strokes in a row, so a single one that
// closed it or changed a value would show in the checks right after it.
TEST(SettingsForm, EnterAndEscapeDoNotClose) {
  filtersettings record = Record(-3, 1);
  SettingsForm form(&record);
  ShowActive(form);
  // The form is a target too, since a key may reach it directly and not just by way of a child
  // that ignored it.
  QWidget* const targets[] = {form.ButtonApply, form.ButtonCancel, form.HScrollBarIterations,
                              form.CheckBoxAlternate, &form};
  for (QWidget* target : targets) {
    // Qt tells the main Return key from the Enter key of the number pad, so both are tried.
    for (Qt::Key key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) {
      SCOPED_TRACE(target->objectName().toStdString() + " key " + std::to_string(key));
      target->setFocus();
      QTest::keyClick(target, key);
      EXPECT_TRUE(form.isVisible());
      EXPECT_TRUE(form.FilterCancelled);
      EXPECT_EQ(record.iterations_limit, -3);
      EXPECT_EQ(record.alternating, 1);
    }
  }
}

TEST(SettingsForm, PictureHasClientSizeAndContent) {
  filtersettings record = Record(-3, 1);
  SettingsForm form(&record);
  ShowActive(form);
  // The conversion gives opaque pixels, so that they can be compared with the values of qRgb,
  // whose alpha is 255.
  const QImage picture = form.grab().toImage().convertToFormat(QImage::Format_RGB32);
  // Saved ahead of the content checks, so the picture is there to look at when one of them fails.
  ASSERT_TRUE(picture.save(QStringLiteral(BITMORPH_PICTURE_PATH)));
  // On a scaled screen the picture has more pixels than the form has units; dividing by the ratio
  // gives the form's own size again.
  ASSERT_EQ(picture.size() / picture.devicePixelRatio(), QSize(395, 160));
  const QRgb silver = qRgb(192, 192, 192);
  // Two pixels in from the bottom right corner no control is placed, so the bare background must
  // show.
  EXPECT_EQ(picture.pixel(picture.width() - 2, picture.height() - 2), silver);
  int silver_pixels = 0, dark_pixels = 0;
  QSet<QRgb> colours;
  for (int y = 0; y < picture.height(); ++y) {
    for (int x = 0; x < picture.width(); ++x) {
      const QRgb pixel = picture.pixel(x, y);
      colours.insert(pixel);
      // A comparison adds 1 when true and 0 when false.
      silver_pixels += pixel == silver;
      dark_pixels += qGray(pixel) < 96;
    }
  }
  // Counted in the picture's own pixels, so the limits grow with the scale. At ratio 1 the area is
  // 395 * 160 = 63200, which asks for more than 31600 silver and 1264 dark pixels.
  const int area = picture.width() * picture.height();
  EXPECT_GT(silver_pixels, area / 2);  // the background
  EXPECT_GT(dark_pixels, area / 50);   // text and frames
  EXPECT_GT(colours.size(), 16);       // anti-aliased text, buttons, the scroll bar
}

}  // namespace
