#pragma once
// The Direct Network port editor's popup: title, the port field with an Apply button, and the footnote. The
// checking, applying and footnote texts are the PortEditorModel's; this only draws them and passes the draft.
#include <QFrame>

#include <memory>

#include "ui/port_editor_model.h"

class QLineEdit;

namespace mk::qt {

class ModernButton;
class ThemedLabel;

class PortEditor : public QFrame {
 public:
  PortEditor(uint16_t initialPort, PortEditorModel::ApplyPort apply, Executor executor, QWidget* parent = nullptr);
  ~PortEditor() override;
  void submit();
  QLineEdit* field() const { return field_; }
  ModernButton* applyButton() const { return applyButton_; }
  ThemedLabel* footnote() const { return footnote_; }
  PortEditorModel& model() const { return *model_; }

 protected:
  void hideEvent(QHideEvent*) override;

 private:
  void showModel();
  std::shared_ptr<PortEditorModel> model_;
  QLineEdit* field_;
  ModernButton* applyButton_;
  ThemedLabel* titleLabel_;
  ThemedLabel* footnote_;
};

}  // namespace mk::qt
