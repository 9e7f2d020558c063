#pragma once
// The hub's look: its colours for light and dark, and the small kit of custom-drawn views and controls the
// hub is made of (themed backgrounds, clickable controls, push buttons with four variants, symbols, signal
// bars and the progress ring). Light or dark follows the desktop: Qt's colour scheme where it reports one,
// else the lightness of the application palette's window colour.
#include <QColor>
#include <QLabel>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/hub_presenter.h"

namespace mk::qt {

class HubTheme {
 public:
  static bool isDark();
  // Kept for call sites that have a widget at hand; the answer is the application's.
  static bool isDark(const QWidget*) { return isDark(); }
  static QColor color(HubColor c, bool dark);
  static QColor color(HubColor c) { return color(c, isDark()); }
  static QColor label(bool dark, double alpha = 1.0);
  static QColor secondaryLabel(bool dark, double alpha = 1.0);
  static QColor accent(bool dark);
  static QColor orange(bool dark);
  static QColor green(bool dark);
  static QColor blue(bool dark);
  static QColor red(bool dark);
  static QColor successGreen();
  static QColor lightSurface();
  static QColor windowBackground(bool dark);
  static QColor controlBackground(bool dark);
  static QColor withAlpha(QColor c, double alpha);
  // Fill colour and alpha of an icon badge of `tone`.
  static QColor badgeFill(BadgeTone tone, bool dark);
  static QColor toneColor(BadgeTone tone, bool dark);
};

// The hub's font at `size` design points (one pixel each at 1x).
QFont hubFont(double size, int weight, bool monospaced = false);

// A label whose colour is a named hub colour, resolved again on every theme change.
class ThemedLabel : public QLabel {
 public:
  ThemedLabel(double pointSize, int weight, HubColor color, QWidget* parent = nullptr);
  void setColor(HubColor c);
  void setText(const std::string& text);
  void restyle();

 private:
  HubColor color_;
};

// A background drawn by style: a fill, a card, the window surface, the warning box or the footer bar.
class ThemedView : public QWidget {
 public:
  enum class Style { none, fill, card, window, warning, bar };
  explicit ThemedView(Style style = Style::none, QWidget* parent = nullptr);
  void setFill(std::function<QColor(bool dark)> fill) { fill_ = std::move(fill); QWidget::update(); }
  void setStyle(Style s) { style_ = s; QWidget::update(); }
  void setCornerRadius(double r) { radius_ = r; QWidget::update(); }
  void setPill(bool pill) { pill_ = pill; QWidget::update(); }
  void setBorderWidth(double w) { border_ = w; QWidget::update(); }
  // Command-R (no other modifier) inside this view.
  std::function<void()> onRefreshShortcut;

 protected:
  void paintEvent(QPaintEvent*) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  Style style_;
  std::function<QColor(bool)> fill_;
  double radius_ = 0;
  double border_ = 0;
  bool pill_ = false;
};

// The base of every clickable element: click by mouse, Space, Return or Enter while enabled; hover; focus.
class ActionControl : public QWidget {
 public:
  explicit ActionControl(QWidget* parent = nullptr);
  std::function<void()> onClick;
  // Drawn under the children: (painter, dark, hovering).
  std::function<void(QPainter&, bool, bool)> onPaint;
  void performClick();
  bool hovering() const { return hovering_; }
  bool pressed() const { return pressed_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void keyPressEvent(QKeyEvent*) override;
  void changeEvent(QEvent*) override;

  bool hovering_ = false;
  bool pressed_ = false;
};

// The push button: primary and success are filled (accent, green), secondary and plain are bordered.
class ModernButton : public ActionControl {
 public:
  ModernButton(ButtonVariant variant, bool compact, int minimumWidth = 0, QWidget* parent = nullptr);
  // Shows `view` (variant, title, leading symbol, enabled, loading, reserved width); hidden when not shown.
  void apply(const ButtonView& view);
  void setContent(const std::string& title, const std::optional<std::string>& leadingSymbol);
  void setVariant(ButtonVariant v);
  void setLoading(bool loading);
  // The width that fits the widest of `titles` (with the widest of the symbols), at least `minimum`.
  int reserveWidth(const std::vector<std::string>& titles, const std::vector<std::string>& symbols, int minimum);
  const std::string& title() const { return title_; }
  ButtonVariant variant() const { return variant_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QFont titleFont() const;
  int padding() const;
  ButtonVariant variant_;
  bool compact_;
  bool loading_ = false;
  int minWidth_;
  std::string title_;
  std::optional<std::string> symbol_;
};

// Draws one of the hub's symbols (named as the system symbols it stands for) into `rect`.
void drawSymbol(QPainter& p, const std::string& name, const QRectF& rect, const QColor& color);

// A symbol in a fixed square, optionally on a rounded badge filled by tone.
class SymbolView : public QWidget {
 public:
  SymbolView(int side, double symbolSize, QWidget* parent = nullptr);
  void set(const std::string& symbol, std::function<QColor(bool)> tint,
           std::function<QColor(bool)> badge = nullptr, double badgeRadius = 0);
  const std::string& symbol() const { return symbol_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  double symbolSize_;
  std::string symbol_;
  std::function<QColor(bool)> tint_, badge_;
  double radius_ = 0;
};

// A filled circle.
class StatusDot : public QWidget {
 public:
  StatusDot(int diameter, QWidget* parent = nullptr);
  void setColor(std::function<QColor(bool)> c) { color_ = std::move(c); QWidget::update(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::function<QColor(bool)> color_;
};

// Three signal bars (orange or green) or the download ring.
class CustomDrawView : public QWidget {
 public:
  enum class Kind { signalBars, progressRing };
  CustomDrawView(Kind kind, int width, int height, QWidget* parent = nullptr);
  void setBars(int level, bool orange);
  void setProgress(double fraction);
  int level() const { return level_; }
  double progress() const { return progress_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  Kind kind_;
  int level_ = 0;
  bool orange_ = false;
  double progress_ = 0;
};

// A small spinning indicator.
class Spinner : public QWidget {
 public:
  explicit Spinner(int side, QWidget* parent = nullptr);
  void setSpinning(bool on);

 protected:
  void paintEvent(QPaintEvent*) override;
  void timerEvent(QTimerEvent*) override;

 private:
  int timer_ = 0;
  int step_ = 0;
};

}  // namespace mk::qt
