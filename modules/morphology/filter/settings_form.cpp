// settings_form: controls, layout and handlers of the settings dialog.
//
//   SettingsForm::SettingsForm, InitializeComponent, ButtonApply_Click, ButtonCancel_Click,
//   HScrollBarIterations_Scroll, CheckBoxAlternate_CheckedChanged, SpinElement_Changed,
//   keyPressEvent
//   (static) DesignFont, ElementText
//
// Notes
//  1. The scroll handler follows valueChanged (every position change, dragging included, since
//     tracking is on) and sliderReleased (the end of a drag). The constructor's own setValue
//     also raises valueChanged; `init` makes the handler ignore it.
//  2. The two auto-sized controls (LabelIterations, CheckBoxAlternate) are resized to their
//     text each time it changes; their position stays.
#include "modules/morphology/filter/settings_form.h"

#include <QFontMetrics>
#include <QIcon>
#include <QKeyEvent>
#include <QPalette>
#include <QPixmap>
#include <algorithm>

#include "modules/morphology/kernels/element_operations.h"

namespace {

// The range is lopsided because position 0 already stands for one dilation: -25 gives 25 erosions
// and 24 gives 25 dilations.
constexpr int kPositionMin = -25;
constexpr int kPositionMax = 24;
constexpr int kCellHeight = 13;  // the design font's character cell is 6 x 13 pixels

// The largest pixel size of `font`, no taller than the design cell, at which `text` wrapped in
// `box` fits; the smallest size tried when none does.
QFont DesignFont(QFont font, const QString& text, const QSize& box) {
  // Tries 13 down to 8 pixels. A break leaves the fitting size set in the font; running out leaves
  // it at 8.
  for (int pixels = kCellHeight; pixels >= 8; --pixels) {
    font.setPixelSize(pixels);
    const QFontMetrics metrics(font);
    // A font's line height can exceed its pixel size, so a size of 13 may still be too tall for
    // the 13-pixel cell and is passed over.
    if (metrics.height() > kCellHeight) continue;
    // The height of 10000 leaves the wrapped text room to grow, so the rectangle tells the height
    // it really needs. The width is tested too, since a single word wider than the box cannot be
    // wrapped.
    const QRect needed = metrics.boundingRect(QRect(QPoint(0, 0), QSize(box.width(), 10000)),
                                              Qt::TextWordWrap, text);
    if (needed.width() <= box.width() && needed.height() <= box.height()) break;
  }
  return font;
}

// The read-only text of an element that the spin boxes cannot show.
QString ElementText(const ElementSetting& element) {
  const QString size = QStringLiteral(" (%1 × %2)").arg(element.width).arg(element.height);
  return bitmorph::elements::IsCross(element)
             ? QStringLiteral("Szerkesztőelem: kereszt") + size
             : QStringLiteral("Szerkesztőelem: egyedi minta") + size;
}

}  // namespace

// Loads the record with the handlers muted, then runs them once by hand, so the record is written
// to even if the user touches nothing: the limit ends in -25 .. -1 or 1 .. 25 and alternating at 0
// or 1.
SettingsForm::SettingsForm(filtersettings* fs) {
  // Must come before the controls are filled: the handlers test init first, and until
  // FilterSetting is assigned they would follow a null pointer.
  init = true;
  InitializeComponent();
  FilterSetting = fs;
  FilterCancelled = true;
  // A stored value other than 1 shows as unticked, and the handler call at the end then stores 0.
  CheckBoxAlternate->setChecked(FilterSetting->alternating == 1);
  const ElementSetting& element = FilterSetting->element;
  const bool brick = element.has_mask == 0;
  for (QWidget* control :
       {static_cast<QWidget*>(LabelElementWidth), static_cast<QWidget*>(SpinElementWidth),
        static_cast<QWidget*>(LabelElementHeight), static_cast<QWidget*>(SpinElementHeight)}) {
    control->setVisible(brick);
  }
  LabelElement->setVisible(!brick);
  if (brick) {
    // setValue clamps to the box's range while the handler is muted, so an out-of-range size stays
    // in the record until one of the boxes changes.
    SpinElementWidth->setValue(element.width);
    SpinElementHeight->setValue(element.height);
  } else {
    LabelElement->setText(ElementText(element));
    LabelElement->adjustSize();
  }
  const int32_t limit = FilterSetting->iterations_limit;
  // Inverse of the scroll handler's mapping: 5 becomes position 4 and -3 stays -3. A limit of 0
  // lands on position 0 and so turns into 1; 100 gives 99, is clamped to 24 and turns into 25.
  HScrollBarIterations->setValue(
      std::clamp(limit > 0 ? limit - 1 : limit, kPositionMin, kPositionMax));
  init = false;
  // Needed because the setValue above was ignored, and raises no signal at all when the position
  // is already 0. It fills both texts from the record.
  HScrollBarIterations_Scroll();
}

// Creates the controls at fixed pixel positions and connects them last. It does not read the
// record, which is not yet assigned when the constructor calls this.
void SettingsForm::InitializeComponent() {
  const QString info = QStringLiteral(
      "A csúszka középtől való balra húzásával az Erózió mértéke, jobbra húzásával pedig a "
      "Kiterjedés mértéke állítható be.");

  setObjectName(QStringLiteral("SettingsForm"));
  setWindowTitle(QStringLiteral("Kiterjedés, Erózió (Dilation, Erosion)"));
  // A tool window has no taskbar entry; no minimise or maximise box, the close box stays.
  setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  setFixedSize(395, 160);
  QPalette silver = palette();
  silver.setColor(QPalette::Window, QColor(192, 192, 192));
  setPalette(silver);
  setAutoFillBackground(true);
  // With no icon of its own a window falls back to the application's, so a fully transparent one
  // is set instead.
  QPixmap no_icon(16, 16);
  no_icon.fill(Qt::transparent);
  setWindowIcon(QIcon(no_icon));
  // Set before the children exist, so that they inherit it and their adjustSize calls measure with
  // it. The 296 x 33 box is LabelInfo's size below; the two must change together.
  setFont(DesignFont(font(), info, QSize(296, 33)));

  ButtonApply = new QPushButton(QStringLiteral("Apply"), this);
  ButtonApply->setObjectName(QStringLiteral("ButtonApply"));
  ButtonApply->setGeometry(314, 10, 75, 23);
  ButtonApply->setAutoDefault(false);

  ButtonCancel = new QPushButton(QStringLiteral("Cancel"), this);
  ButtonCancel->setObjectName(QStringLiteral("ButtonCancel"));
  ButtonCancel->setGeometry(314, 39, 75, 23);
  ButtonCancel->setAutoDefault(false);

  LabelInfo = new QLabel(info, this);
  LabelInfo->setObjectName(QStringLiteral("LabelInfo"));
  LabelInfo->setGeometry(12, 10, 296, 33);
  LabelInfo->setWordWrap(true);
  LabelInfo->setAlignment(Qt::AlignLeft | Qt::AlignTop);

  HScrollBarIterations = new QScrollBar(Qt::Horizontal, this);
  HScrollBarIterations->setObjectName(QStringLiteral("HScrollBarIterations"));
  HScrollBarIterations->setGeometry(9, 74, 380, 17);
  HScrollBarIterations->setRange(kPositionMin, kPositionMax);
  HScrollBarIterations->setSingleStep(1);
  // A click in the trough moves by one iteration, like the arrows.
  HScrollBarIterations->setPageStep(1);
  HScrollBarIterations->setValue(0);
  HScrollBarIterations->setFocusPolicy(Qt::StrongFocus);
  // QScrollBar inverts its controls by default, so that Left would move it right.
  HScrollBarIterations->setInvertedControls(false);

  LabelIterations = new QLabel(QStringLiteral("Aktuális beállítás: "), this);
  LabelIterations->setObjectName(QStringLiteral("LabelIterations"));
  LabelIterations->move(12, 49);
  LabelIterations->adjustSize();

  CheckBoxAlternate = new QCheckBox(QStringLiteral("Váltakozó végrehajtás:"), this);
  CheckBoxAlternate->setObjectName(QStringLiteral("CheckBoxAlternate"));
  CheckBoxAlternate->move(9, 103);
  CheckBoxAlternate->adjustSize();

  // Both boxes share the row and range and differ in name and x. The 3 is only a starting value:
  // the constructor replaces it for a brick, and it stays in the hidden boxes otherwise.
  auto spin = [this](const char* name, int x) {
    auto* box = new QSpinBox(this);
    box->setObjectName(QString::fromLatin1(name));
    box->setGeometry(x, 127, 62, 21);
    box->setRange(1, kMaxElementSide);
    box->setValue(3);
    return box;
  };
  LabelElementWidth = new QLabel(QStringLiteral("Szerkesztőelem szélessége:"), this);
  LabelElementWidth->setObjectName(QStringLiteral("LabelElementWidth"));
  LabelElementWidth->move(12, 131);
  LabelElementWidth->adjustSize();
  SpinElementWidth = spin("SpinElementWidth", 164);
  LabelElementWidth->setBuddy(SpinElementWidth);
  LabelElementHeight = new QLabel(QStringLiteral("magassága:"), this);
  LabelElementHeight->setObjectName(QStringLiteral("LabelElementHeight"));
  LabelElementHeight->move(238, 131);
  LabelElementHeight->adjustSize();
  SpinElementHeight = spin("SpinElementHeight", 305);
  LabelElementHeight->setBuddy(SpinElementHeight);
  LabelElement = new QLabel(this);
  LabelElement->setObjectName(QStringLiteral("LabelElement"));
  LabelElement->move(12, 131);
  LabelElement->hide();

  // Each call places its second widget right after its first, so the pairs must be given in this
  // order to form one chain.
  setTabOrder(ButtonApply, ButtonCancel);
  setTabOrder(ButtonCancel, HScrollBarIterations);
  setTabOrder(HScrollBarIterations, CheckBoxAlternate);
  setTabOrder(CheckBoxAlternate, SpinElementWidth);
  setTabOrder(SpinElementWidth, SpinElementHeight);
  ButtonApply->setFocus();

  // Connected after all initial values are set, so none of the setup above reaches a handler.
  connect(ButtonApply, &QPushButton::clicked, this, [this] { ButtonApply_Click(); });
  connect(ButtonCancel, &QPushButton::clicked, this, [this] { ButtonCancel_Click(); });
  connect(HScrollBarIterations, &QScrollBar::valueChanged, this,
          [this] { HScrollBarIterations_Scroll(); });
  connect(HScrollBarIterations, &QScrollBar::sliderReleased, this,
          [this] { HScrollBarIterations_Scroll(); });
  connect(CheckBoxAlternate, &QCheckBox::toggled, this,
          [this] { CheckBoxAlternate_CheckedChanged(); });
  connect(SpinElementWidth, &QSpinBox::valueChanged, this, [this] { SpinElement_Changed(); });
  connect(SpinElementHeight, &QSpinBox::valueChanged, this, [this] { SpinElement_Changed(); });
}

// The flag must be cleared before closing, because the caller reads it once exec returns.
void SettingsForm::ButtonApply_Click() {
  FilterCancelled = false;
  close();
}

// Leaves FilterCancelled at true. Edits already written to the record are not undone here.
void SettingsForm::ButtonCancel_Click() {
  close();
}

// Position -3 shows 3 erosions and stores -3; position 0 shows 1 dilation and stores 1. Running
// again at the same position gives the same result, so the extra call on sliderReleased changes
// nothing.
void SettingsForm::HScrollBarIterations_Scroll() {
  if (init) return;
  QString text = QStringLiteral("Aktuális beállítás: ");
  const int position = HScrollBarIterations->value();
  if (position < 0) {
    text += QStringLiteral("Erózió mértéke: ") + QString::number(-position) +
            QStringLiteral(" iteráció");
    FilterSetting->iterations_limit = position;
  } else {
    text += QStringLiteral("Kiterjedés mértéke: ") + QString::number(position + 1) +
            QStringLiteral(" iteráció");
    FilterSetting->iterations_limit = position + 1;
  }
  LabelIterations->setText(text);
  LabelIterations->adjustSize();
  // The check box text quotes the limit, so it is rebuilt after the new limit is stored.
  CheckBoxAlternate_CheckedChanged();
}

// Serves both the tick and the scroll handler, and reads the limit from the record, not from the
// scroll bar. A limit of -3 ends the text with "(Erózió->Kiterjedés) X 3".
void SettingsForm::CheckBoxAlternate_CheckedChanged() {
  if (init) return;
  // Widened to 64 bits so that negating it cannot overflow, whatever 32-bit value it holds.
  const qint64 limit = FilterSetting->iterations_limit;
  QString text = QStringLiteral("Váltakozó végrehajtás: ");
  if (limit < 0) {
    text += QStringLiteral("(Erózió->Kiterjedés) X ") + QString::number(-limit);
  } else {
    text += QStringLiteral("(Kiterjedés->Erózió) X ") + QString::number(limit);
  }
  CheckBoxAlternate->setText(text);
  CheckBoxAlternate->adjustSize();
  FilterSetting->alternating = CheckBoxAlternate->isChecked() ? 1 : 0;
}

// Either box writes both sides. With a mask the hidden boxes do not hold the element's size, so
// writing them would break the match between size and mask.
void SettingsForm::SpinElement_Changed() {
  if (init || FilterSetting->element.has_mask != 0) return;
  FilterSetting->element.width = SpinElementWidth->value();
  FilterSetting->element.height = SpinElementHeight->value();
}

// Receives the keys that the focused control left unhandled. Accepting the event without calling
// the base class stops it here; Key_Enter is the keypad's key and Key_Return the main one.
void SettingsForm::keyPressEvent(QKeyEvent* event) {
  // No default or cancel button: QDialog would close on Escape and press a default on Enter.
  switch (event->key()) {
    case Qt::Key_Escape:
    case Qt::Key_Enter:
    case Qt::Key_Return:
      event->accept();
      return;
    default:
      QDialog::keyPressEvent(event);
  }
}
