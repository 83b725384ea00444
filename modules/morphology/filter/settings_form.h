// settings_form: the modal dialog for the filter's two parameters, in Hungarian.
//
//   SettingsForm::SettingsForm(fs)                 builds the form and loads the record into it
//   SettingsForm::InitializeComponent()            creates the controls, sets the form properties
//   SettingsForm::ButtonApply_Click()              Apply: clears FilterCancelled, closes
//   SettingsForm::ButtonCancel_Click()             Cancel: closes
//   SettingsForm::HScrollBarIterations_Scroll()    position -> label and iterations_limit
//   SettingsForm::CheckBoxAlternate_CheckedChanged()  L -> box text; tick -> alternating
//   SettingsForm::SpinElement_Changed()            the two spin boxes -> the element's size
//
// Notes
//  1. The form edits the record in place: each change of a control lands in `iterations_limit`,
//     `alternating` or the element's width and height at once. The caller decides whether to
//     keep them (only after Apply).
//  2. Scroll position p stands for L = p when p < 0 (erosions) and L = p + 1 otherwise
//     (dilations), over p = -25 ... 24; so L = 0 is never offered. A stored L outside the
//     range opens at the nearest end, and the record then holds that end's L.
//  3. There is no default or cancel button: Enter and Escape do nothing dialog-wide, and the
//     buttons are not auto-default. Every way of closing other than Apply leaves
//     FilterCancelled true.
//  4. The last row is the structuring element: a brick's width and height in two spin boxes
//     (1 .. 32767; a request without element keys opens at the 3 x 3 square), or for the cross
//     and any other footprint a read-only text in their place, "Szerkesztőelem: kereszt (3 × 3)"
//     or "Szerkesztőelem: egyedi minta (W × H)".
//  5. The layout is in pixels for a font with a 6 x 13 character cell; the form keeps it and
//     picks the largest size of the dialog font, no taller than that cell, at which the info
//     text fits its box.
#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>

#include "modules/core/base/filtersettings.h"

class SettingsForm : public QDialog {
 public:
  // `fs` must outlive the form; it is borrowed, never freed. Needs a QApplication.
  explicit SettingsForm(filtersettings* fs);

  filtersettings* FilterSetting = nullptr;  // the record being edited
  bool FilterCancelled = true;              // false only after Apply
  bool init = true;                         // set while the constructor loads the record

  // Owned by the form through Qt's parent tree.
  QPushButton* ButtonApply = nullptr;
  QPushButton* ButtonCancel = nullptr;
  QLabel* LabelInfo = nullptr;
  QScrollBar* HScrollBarIterations = nullptr;
  QLabel* LabelIterations = nullptr;
  QCheckBox* CheckBoxAlternate = nullptr;
  QLabel* LabelElementWidth = nullptr;
  QSpinBox* SpinElementWidth = nullptr;
  QLabel* LabelElementHeight = nullptr;
  QSpinBox* SpinElementHeight = nullptr;
  QLabel* LabelElement = nullptr;  // the cross or a footprint, shown in place of the spin boxes

  void ButtonApply_Click();
  void ButtonCancel_Click();
  void HScrollBarIterations_Scroll();
  void CheckBoxAlternate_CheckedChanged();
  void SpinElement_Changed();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void InitializeComponent();
};
