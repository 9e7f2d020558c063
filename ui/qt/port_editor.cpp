/*
 * A popup for changing the port, with a field, an apply button and a footnote, whose decisions all
 * come from PortEditorModel. Return and the button both hand the typed text to the model, and the
 * model's change callback redraws the footnote and the button state. The model can also close the
 * popup, and is told when it goes away.
 */
#include "ui/qt/port_editor.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QVBoxLayout>

#include "ui/qt/hub_theme.h"

namespace mk::qt {

PortEditor::PortEditor(uint16_t initialPort, PortEditorModel::ApplyPort apply, Executor executor, QWidget* parent)
    : QFrame(parent, Qt::Popup) {
  setFrameShape(QFrame::StyledPanel);
  // A QPointer turns null once the widget is destroyed, so a callback the model still holds then
  // does nothing.
  QPointer<PortEditor> self(this);
  model_ = PortEditorModel::create(initialPort, std::move(apply), [self] {
    if (self) self->close();
  }, std::move(executor));
  model_->isShown = [self] { return self && self->isVisible(); };
  model_->onChange = [self] {
    if (self) self->showModel();
  };

  titleLabel_ = new ThemedLabel(12.5, QFont::DemiBold, HubColor::label, this);
  titleLabel_->setText(model_->title());
  field_ = new QLineEdit(this);
  field_->setFont(hubFont(12.5, QFont::Normal, true));
  field_->setPlaceholderText(QString::fromStdString(model_->placeholder()));
  field_->setText(QString::fromStdString(model_->initialText()));
  field_->setFixedWidth(96);
  // Return applies; leaving the field does not.
  connect(field_, &QLineEdit::returnPressed, this, [this] { submit(); });
  applyButton_ = new ModernButton(ButtonVariant::primary, true, 0, this);
  applyButton_->setContent(model_->applyTitle(), std::nullopt);
  applyButton_->onClick = [this] { submit(); };
  footnote_ = new ThemedLabel(11, QFont::Normal, HubColor::secondaryLabel, this);
  footnote_->setWordWrap(true);
  footnote_->setMaximumWidth(196);

  auto* row = new QHBoxLayout();
  row->setSpacing(8);
  row->addWidget(field_);
  row->addWidget(applyButton_);
  auto* column = new QVBoxLayout(this);
  column->setSpacing(10);
  column->setContentsMargins(14, 14, 14, 14);
  column->addWidget(titleLabel_);
  column->addLayout(row);
  column->addWidget(footnote_);
  setFixedWidth(224);
  // onChange covers only later changes, so the starting footnote and button state are drawn here.
  showModel();
}

PortEditor::~PortEditor() {
  // The QPointer is not yet null inside this destructor, so the callbacks are cleared before the
  // last call into the model.
  model_->onChange = nullptr;
  model_->isShown = nullptr;
  model_->viewWillDisappear();
}

void PortEditor::submit() { model_->submit(field_->text().toStdString()); }

void PortEditor::showModel() {
  const auto& f = model_->footnote();
  footnote_->setText(f.text);
  footnote_->setColor(f.isError ? HubColor::systemOrange : HubColor::secondaryLabel);
  applyButton_->setEnabled(model_->applyEnabled());
}

void PortEditor::hideEvent(QHideEvent* e) {
  // Runs on every hide, and the destructor repeats the call, so the model can hear it more than
  // once.
  model_->viewWillDisappear();
  QFrame::hideEvent(e);
}

}  // namespace mk::qt
