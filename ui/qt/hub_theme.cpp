/*
 * Supplies the hub's colours and fonts and the small widgets that paint themselves with them. The
 * painting widgets ask HubTheme::isDark() inside paintEvent() and pass the answer to the colour
 * functions, so a repaint is enough to follow a change of theme. Setters store state and request
 * that repaint; the drawing happens later. ActionControl leads mouse and keyboard input into
 * performClick(), and ModernButton adds its look and its width arithmetic on top. Icons come from
 * drawSymbol(), which scales its strokes to the rectangle it is given.
 */
#include "ui/qt/hub_theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QStyleHints>
#include <QtGlobal>

#include <algorithm>
#include <cmath>

namespace mk::qt {

namespace {
QColor rgb(int r, int g, int b, double a = 1.0) {
  QColor c(r, g, b);
  c.setAlphaF(static_cast<float>(a));
  return c;
}
}  // namespace

bool HubTheme::isDark() {
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
  switch (QGuiApplication::styleHints()->colorScheme()) {
    case Qt::ColorScheme::Dark: return true;
    case Qt::ColorScheme::Light: return false;
    // An unknown scheme leaves the switch and is decided by the palette test below.
    default: break;
  }
#endif
  // Qt 6.4 reports no scheme: the desktop's palette tells, by how light its window colour is.
  return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

// Scales the alpha the colour already has instead of replacing it: 0.5 applied to a colour of
// alpha 0.6 gives 0.3.
QColor HubTheme::withAlpha(QColor c, double alpha) {
  c.setAlphaF(static_cast<float>(c.alphaF() * alpha));
  return c;
}
// The argument a is a share of the label's own 0.85. A caller that wants an absolute alpha divides
// by it first: 0.07 / 0.85 ends up as 0.07.
QColor HubTheme::label(bool dark, double a) { return dark ? rgb(255, 255, 255, 0.85 * a) : rgb(0, 0, 0, 0.85 * a); }
QColor HubTheme::secondaryLabel(bool dark, double a) {
  return dark ? rgb(235, 235, 245, 0.6 * a) : rgb(60, 60, 67, 0.6 * a);
}
QColor HubTheme::accent(bool dark) { return dark ? rgb(10, 132, 255) : rgb(0, 122, 255); }
QColor HubTheme::orange(bool dark) { return dark ? rgb(255, 159, 10) : rgb(255, 149, 0); }
QColor HubTheme::green(bool dark) { return dark ? rgb(50, 215, 75) : rgb(40, 205, 65); }
QColor HubTheme::blue(bool dark) { return dark ? rgb(10, 132, 255) : rgb(0, 122, 255); }
QColor HubTheme::red(bool dark) { return dark ? rgb(255, 69, 58) : rgb(255, 59, 48); }
QColor HubTheme::successGreen() { return QColor::fromRgbF(0.11f, 0.66f, 0.33f, 1.0f); }
QColor HubTheme::lightSurface() { return rgb(250, 250, 252); }
QColor HubTheme::windowBackground(bool dark) { return dark ? rgb(40, 40, 42) : rgb(236, 236, 236); }
QColor HubTheme::controlBackground(bool dark) { return dark ? rgb(30, 30, 30) : rgb(255, 255, 255); }

QColor HubTheme::color(HubColor c, bool dark) {
  switch (c) {
    case HubColor::label: return label(dark);
    case HubColor::secondaryLabel: return secondaryLabel(dark);
    case HubColor::secondaryLabelDim: return secondaryLabel(dark, 0.45);
    case HubColor::labelSoft: return label(dark, 0.75);
    case HubColor::systemOrange: return orange(dark);
    case HubColor::systemGreen: return green(dark);
    case HubColor::systemBlue: return blue(dark);
    case HubColor::systemRed: return red(dark);
    case HubColor::successGreen: return successGreen();
    case HubColor::accent: return accent(dark);
  }
  // Reached only by a value outside the cases above; it still yields a readable text colour.
  return label(dark);
}

QColor HubTheme::toneColor(BadgeTone tone, bool dark) {
  switch (tone) {
    case BadgeTone::accent: return accent(dark);
    case BadgeTone::muted: return secondaryLabel(dark);
    case BadgeTone::caution:
    case BadgeTone::alert: return orange(dark);
    case BadgeTone::success: return green(dark);
  }
  return accent(dark);
}

QColor HubTheme::badgeFill(BadgeTone tone, bool dark) {
  double a = 0.12;
  switch (tone) {
    case BadgeTone::accent: a = 0.12; break;
    case BadgeTone::muted: a = 0.10; break;
    case BadgeTone::caution: a = dark ? 0.18 : 0.11; break;
    case BadgeTone::alert: a = dark ? 0.22 : 0.14; break;
    case BadgeTone::success: a = dark ? 0.18 : 0.11; break;
  }
  QColor c = toneColor(tone, dark);
  // Replaces the tone's alpha, unlike withAlpha(). The muted tone comes in at 0.6 and leaves at
  // 0.10, not at 0.06.
  c.setAlphaF(static_cast<float>(a));
  return c;
}

QFont hubFont(double size, int weight, bool monospaced) {
  QFont f = monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QApplication::font();
  // The sizes are the design's points, one pixel each at 1x.
  f.setPixelSize(static_cast<int>(std::lround(size)));
  f.setWeight(static_cast<QFont::Weight>(weight));
  return f;
}

// --- ThemedLabel

ThemedLabel::ThemedLabel(double pointSize, int weight, HubColor color, QWidget* parent)
    : QLabel(parent), color_(color) {
  setFont(hubFont(pointSize, weight));
  restyle();
}

void ThemedLabel::setColor(HubColor c) {
  if (c == color_) return;
  color_ = c;
  restyle();
}

void ThemedLabel::setText(const std::string& text) {
  const QString t = QString::fromStdString(text);
  // This setter hides the one of QLabel and skips equal text, so that frequent refreshes with the
  // same words cost no new layout.
  if (t != QLabel::text()) QLabel::setText(t);
}

// The colour is stored in the palette here, not looked up while painting, so it stays as it is
// until this runs again. The other palette roles are kept.
void ThemedLabel::restyle() {
  QPalette p = palette();
  p.setColor(QPalette::WindowText, HubTheme::color(color_));
  setPalette(p);
}

// --- ThemedView

ThemedView::ThemedView(Style style, QWidget* parent) : QWidget(parent), style_(style) {}

// Picks background and border by style, then draws both as one rounded rectangle. A style that
// sets neither leaves the view transparent.
void ThemedView::paintEvent(QPaintEvent*) {
  const bool dark = HubTheme::isDark();
  QColor bg = Qt::transparent, border = Qt::transparent;
  switch (style_) {
    case Style::none: break;
    case Style::fill: bg = fill_ ? fill_(dark) : QColor(Qt::transparent); break;
    case Style::card:
      bg = dark ? rgb(255, 255, 255, 0.055) : HubTheme::controlBackground(false);
      // In the light theme the division cancels the factor inside label(), so the border is black
      // at alpha 0.07.
      border = dark ? rgb(255, 255, 255, 0.11) : HubTheme::label(false, 0.07 / 0.85);
      break;
    case Style::window:
    case Style::bar: bg = dark ? HubTheme::windowBackground(true) : HubTheme::lightSurface(); break;
    case Style::warning:
      bg = HubTheme::withAlpha(HubTheme::orange(dark), dark ? 0.10 : 0.065);
      border = HubTheme::withAlpha(HubTheme::orange(dark), 0.22);
      break;
  }
  // Without a visible background or a border of some width there is nothing to draw, so no painter
  // is opened.
  if (bg.alpha() == 0 && (border.alpha() == 0 || border_ <= 0)) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  // Half the height makes the short ends full semicircles: a pill 22 pixels high gets a radius of
  // 11.
  const double r = pill_ ? height() / 2.0 : radius_;
  QRectF rect = QRectF(QWidget::rect());
  if (border_ > 0 && border.alpha() > 0) {
    p.setPen(QPen(border, border_));
    // A pen is centred on its outline, so the rectangle shrinks by half the pen width to keep the
    // whole stroke inside the widget. With a border of 1 the outline runs at 0.5 from each edge.
    rect.adjust(border_ / 2, border_ / 2, -border_ / 2, -border_ / 2);
  } else {
    p.setPen(Qt::NoPen);
  }
  p.setBrush(bg);
  p.drawRoundedRect(rect, r, r);
}

void ThemedView::keyPressEvent(QKeyEvent* e) {
  // The modifiers must be exactly Control; Ctrl+Shift+R, or the key without a handler set, goes on
  // to QWidget.
  if (onRefreshShortcut && e->modifiers() == Qt::ControlModifier && e->key() == Qt::Key_R) {
    onRefreshShortcut();
    return;
  }
  QWidget::keyPressEvent(e);
}

// --- ActionControl

ActionControl::ActionControl(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_Hover, true);
  // Focus by Tab and by click is needed for keyPressEvent() to receive the keys that trigger the
  // control.
  setFocusPolicy(Qt::StrongFocus);
}

// Mouse and keyboard both end here, so the enabled state and the missing handler are checked in
// one place.
void ActionControl::performClick() {
  if (isEnabled() && onClick) onClick();
}

void ActionControl::paintEvent(QPaintEvent*) {
  if (!onPaint) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  onPaint(p, HubTheme::isDark(), hovering_);
}

void ActionControl::enterEvent(QEnterEvent*) {
  hovering_ = true;
  update();
}
void ActionControl::leaveEvent(QEvent*) {
  hovering_ = false;
  pressed_ = false;
  update();
}
void ActionControl::mousePressEvent(QMouseEvent* e) {
  if (!isEnabled() || e->button() != Qt::LeftButton) return;
  pressed_ = true;
  update();
}
void ActionControl::mouseMoveEvent(QMouseEvent* e) {
  const bool inside = rect().contains(e->position().toPoint());
  // Acts only when the pointer crosses the edge with the left button held: dragging out releases
  // the pressed look, and dragging back in restores it.
  if (inside != pressed_ && (e->buttons() & Qt::LeftButton)) {
    pressed_ = inside;
    update();
  }
}
void ActionControl::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  // A click needs the press and the release inside the control. The result is taken before
  // pressed_ is cleared, and the state is cleared before performClick() so that the handler meets
  // a control at rest.
  const bool click = pressed_ && rect().contains(e->position().toPoint());
  pressed_ = false;
  update();
  if (click) performClick();
}
void ActionControl::keyPressEvent(QKeyEvent* e) {
  switch (e->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // While disabled, the key is left to QWidget, which ignores it and so lets the parent widget
      // have it.
      if (isEnabled()) {
        performClick();
        return;
      }
      break;
    default: break;
  }
  QWidget::keyPressEvent(e);
}
void ActionControl::changeEvent(QEvent* e) {
  if (e->type() == QEvent::EnabledChange) update();
  QWidget::changeEvent(e);
}

// --- ModernButton

ModernButton::ModernButton(ButtonVariant variant, bool compact, int minimumWidth, QWidget* parent)
    : ActionControl(parent), variant_(variant), compact_(compact), minWidth_(minimumWidth) {
  // A plain button has no padding, so a minimum of 36 keeps it from shrinking to its bare title; a
  // minimum given by the caller wins.
  if (variant_ == ButtonVariant::plain && minWidth_ == 0) minWidth_ = 36;
  setFixedHeight(compact_ ? 28 : 34);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QFont ModernButton::titleFont() const {
  return hubFont(compact_ ? 12.5 : 13, QFont::DemiBold);
}

int ModernButton::padding() const { return variant_ == ButtonVariant::plain ? 0 : (compact_ ? 11 : 14); }

void ModernButton::setContent(const std::string& title, const std::optional<std::string>& leadingSymbol) {
  if (title == title_ && leadingSymbol == symbol_) return;
  title_ = title;
  symbol_ = leadingSymbol;
  setAccessibleName(QString::fromStdString(title));
  // The title and symbol decide sizeHint(), so the layout must ask for it again; a repaint alone
  // would keep the old width.
  updateGeometry();
  update();
}

void ModernButton::setVariant(ButtonVariant v) {
  if (v == variant_) return;
  variant_ = v;
  update();
}

void ModernButton::setLoading(bool loading) {
  if (loading == loading_) return;
  loading_ = loading;
  update();
}

void ModernButton::apply(const ButtonView& v) {
  setVisible(v.shown);
  // A hidden button keeps its former content; the rest is applied when it is shown again.
  if (!v.shown) return;
  // The variant goes first because reserveWidth() uses padding(), which depends on it. Passing
  // minWidth_ as the minimum means that the reserved width can grow from one call to the next but
  // not shrink.
  setVariant(v.variant);
  if (!v.reserveTitles.empty()) reserveWidth(v.reserveTitles, v.reserveSymbols, minWidth_);
  setContent(v.title, v.leadingSymbol);
  setLoading(v.loading);
  setEnabled(v.enabled);
}

// Reserves room for the widest of several titles, so that the button does not change its width
// when it switches between them. With a widest title of 80, a font height of 16 and a symbol, a
// compact button needs 80 + (15 + 6) + 2 * 11 + 2 = 125 pixels.
int ModernButton::reserveWidth(const std::vector<std::string>& titles, const std::vector<std::string>& symbols,
                               int minimum) {
  QFontMetrics fm(titleFont());
  int t = 0;
  for (const auto& s : titles) t = std::max(t, fm.horizontalAdvance(QString::fromStdString(s)));
  // Symbols share one square size derived from the font height, so it matters only whether there
  // is one, not which.
  const int l = symbols.empty() ? 0 : static_cast<int>(std::ceil(fm.height() * 0.9)) + 6;
  minWidth_ = std::max(minimum, t + l + 2 * padding() + 2);
  updateGeometry();
  return minWidth_;
}

QSize ModernButton::sizeHint() const {
  QFontMetrics fm(titleFont());
  int w = fm.horizontalAdvance(QString::fromStdString(title_));
  // Must agree with the icon size and gap in paintEvent(). The gap of 6 falls away when the symbol
  // stands alone.
  if (symbol_) w += static_cast<int>(std::ceil(fm.height() * 0.9)) + (title_.empty() ? 0 : 6);
  w += 2 * padding() + 2;
  return {std::max(w, minWidth_), compact_ ? 28 : 34};
}

void ModernButton::paintEvent(QPaintEvent*) {
  const bool dark = HubTheme::isDark();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  const double radius = compact_ ? 8 : 9;
  // Moved in by half a pixel so that the outline, one pixel wide, covers whole pixels and stays
  // inside the widget.
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const bool filled = variant_ == ButtonVariant::primary || variant_ == ButtonVariant::success;
  QColor text;
  double opacity = 1;
  if (filled) {
    text = Qt::white;
    if (isEnabled()) {
      const QColor base = variant_ == ButtonVariant::success ? HubTheme::successGreen() : HubTheme::accent(dark);
      // Pressed is tested before hovering, since both are usually true during a click. The lower
      // end of the gradient is more transparent than the upper one.
      const double top = pressed_ ? 0.85 : hovering_ ? 0.96 : 1.0;
      const double bottom = pressed_ ? 0.78 : hovering_ ? 0.86 : 0.90;
      QLinearGradient g(r.topLeft(), r.bottomLeft());
      g.setColorAt(0, HubTheme::withAlpha(base, top));
      g.setColorAt(1, HubTheme::withAlpha(base, bottom));
      p.setPen(QPen(rgb(255, 255, 255, 0.18), 1));
      p.setBrush(g);
    } else {
      p.setPen(QPen(rgb(255, 255, 255, 0.14), 1));
      p.setBrush(dark ? rgb(255, 255, 255, 0.28) : HubTheme::label(false, 0.22 / 0.85));
    }
  } else {
    text = HubTheme::label(dark);
    QColor bg, border;
    if (dark) {
      bg = rgb(255, 255, 255, pressed_ ? 0.14 : hovering_ ? 0.11 : 0.08);
      border = rgb(255, 255, 255, hovering_ ? 0.22 : 0.14);
    } else {
      // The share of black mixed into white: hovering gives 0.05, so each channel becomes 0.95.
      const double blend = pressed_ ? 0.09 : hovering_ ? 0.05 : 0;
      bg = QColor::fromRgbF(1 - blend, 1 - blend, 1 - blend);
      border = HubTheme::label(false, (hovering_ ? 0.16 : 0.10) / 0.85);
    }
    p.setPen(QPen(border, 1));
    p.setBrush(bg);
    // Filled variants have their own disabled colours above; the others fade as a whole, title
    // included.
    if (!isEnabled()) opacity = 0.45;
  }
  p.setOpacity(opacity);
  p.drawRoundedRect(r, radius, radius);
  if (loading_) {
    p.setPen(QPen(text, 2));
    p.setBrush(Qt::NoBrush);
    const QRectF c(width() / 2.0 - 6, height() / 2.0 - 6, 12, 12);
    // Qt counts arcs in sixteenths of a degree, anticlockwise from three o'clock. This one starts
    // at the top and runs clockwise for 270 degrees, leaving the upper left quarter open. It
    // replaces title and symbol, while the button keeps its width.
    p.drawArc(c, 90 * 16, -270 * 16);
    return;
  }
  QFont f = titleFont();
  p.setFont(f);
  QFontMetrics fm(f);
  const double iconSide = symbol_ ? std::ceil(fm.height() * 0.9) : 0;
  const double gap = symbol_ && !title_.empty() ? 6 : 0;
  const double contentW = iconSide + gap + fm.horizontalAdvance(QString::fromStdString(title_));
  // Centres symbol, gap and title as one group. In a button 125 wide with a symbol of 15, a gap of
  // 6 and a title of 80, the group starts at 12 and the title at 33.
  double x = (width() - contentW) / 2.0;
  if (symbol_) {
    drawSymbol(p, *symbol_, QRectF(x, (height() - iconSide) / 2.0, iconSide, iconSide), text);
    x += iconSide + gap;
  }
  p.setPen(text);
  p.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::AlignLeft,
             QString::fromStdString(title_));
}

// --- symbols

void drawSymbol(QPainter& p, const std::string& name, const QRectF& rc, const QColor& color) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing, true);
  const double w = rc.width(), h = rc.height();
  // The stroke grows with the icon but stays at least 1.2 pixels: a width of 18 gives 2, while a
  // width of 9 would give 1 and is raised.
  const double lw = std::max(1.2, w / 9.0);
  QPen pen(color, lw, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  // Maps fractions to the rectangle: (0, 0) is its upper left corner and (1, 1) its lower right.
  auto at = [&](double fx, double fy) { return QPointF(rc.left() + fx * w, rc.top() + fy * h); };
  // Leaves the painter without a pen, so a caller that draws strokes on the disc must set one
  // afterwards.
  auto circleFilled = [&](const QColor& fill) {
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawEllipse(rc.adjusted(w * 0.04, h * 0.04, -w * 0.04, -h * 0.04));
    p.setBrush(Qt::NoBrush);
  };
  if (name == "checkmark" || name == "checkmark.circle.fill") {
    if (name != "checkmark") {
      circleFilled(color);
      pen.setColor(Qt::white);
      // The painter holds a copy of the pen, so the new colour counts only once the pen is set
      // again.
      p.setPen(pen);
    }
    QPainterPath path(at(0.22, 0.52));
    path.lineTo(at(0.42, 0.72));
    path.lineTo(at(0.78, 0.30));
    p.drawPath(path);
  } else if (name == "link") {
    p.drawRoundedRect(QRectF(at(0.08, 0.36), at(0.58, 0.64)), h * 0.14, h * 0.14);
    p.drawRoundedRect(QRectF(at(0.42, 0.36), at(0.92, 0.64)), h * 0.14, h * 0.14);
  } else if (name == "arrow.clockwise") {
    // Runs clockwise from 80 degrees to 140, which leaves a gap of 60 degrees before the arrow
    // head at the top.
    p.drawArc(QRectF(at(0.15, 0.15), at(0.85, 0.85)), 80 * 16, -300 * 16);
    QPainterPath head(at(0.50, 0.04));
    head.lineTo(at(0.66, 0.15));
    head.lineTo(at(0.50, 0.27));
    p.drawPath(head);
  } else if (name == "arrow.up.right") {
    p.drawLine(at(0.22, 0.78), at(0.78, 0.22));
    p.drawLine(at(0.36, 0.22), at(0.78, 0.22));
    p.drawLine(at(0.78, 0.22), at(0.78, 0.64));
  } else if (name == "doc.on.doc") {
    p.drawRoundedRect(QRectF(at(0.30, 0.08), at(0.86, 0.72)), w * 0.08, w * 0.08);
    p.drawRoundedRect(QRectF(at(0.14, 0.28), at(0.70, 0.92)), w * 0.08, w * 0.08);
  } else if (name == "desktopcomputer") {
    p.drawRoundedRect(QRectF(at(0.08, 0.12), at(0.92, 0.68)), w * 0.06, w * 0.06);
    p.drawLine(at(0.5, 0.68), at(0.5, 0.86));
    p.drawLine(at(0.32, 0.88), at(0.68, 0.88));
  } else if (name == "laptopcomputer") {
    p.drawRoundedRect(QRectF(at(0.18, 0.18), at(0.82, 0.70)), w * 0.05, w * 0.05);
    p.drawLine(at(0.04, 0.82), at(0.96, 0.82));
  } else if (name == "laptopcomputer.and.iphone") {
    p.drawRoundedRect(QRectF(at(0.10, 0.20), at(0.64, 0.64)), w * 0.04, w * 0.04);
    p.drawLine(at(0.0, 0.76), at(0.70, 0.76));
    p.drawRoundedRect(QRectF(at(0.74, 0.34), at(0.98, 0.84)), w * 0.05, w * 0.05);
  } else if (name == "network") {
    p.drawEllipse(QRectF(at(0.10, 0.10), at(0.90, 0.90)));
    p.drawEllipse(QRectF(at(0.32, 0.10), at(0.68, 0.90)));
    p.drawLine(at(0.10, 0.5), at(0.90, 0.5));
  } else if (name == "wifi.exclamationmark") {
    // Both arcs span 45 to 135 degrees, a quarter circle around the top.
    p.drawArc(QRectF(at(0.02, 0.18), at(0.78, 0.94)), 45 * 16, 90 * 16);
    p.drawArc(QRectF(at(0.18, 0.36), at(0.62, 0.80)), 45 * 16, 90 * 16);
    // With a round cap, a point becomes a dot as wide as the pen.
    p.drawPoint(at(0.40, 0.72));
    p.drawLine(at(0.88, 0.22), at(0.88, 0.58));
    p.drawPoint(at(0.88, 0.76));
  } else if (name == "hand.raised.fill" || name == "record.circle") {
    if (name == "record.circle") {
      p.drawEllipse(QRectF(at(0.08, 0.08), at(0.92, 0.92)));
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawEllipse(QRectF(at(0.32, 0.32), at(0.68, 0.68)));
    } else {
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawRoundedRect(QRectF(at(0.22, 0.30), at(0.80, 0.92)), w * 0.18, w * 0.18);
      // Four fingers at a step of 0.14, the last from 0.66 to 0.76, within the width of the palm.
      // They reach down to 0.5 and so overlap the palm, which begins at 0.30.
      for (int i = 0; i < 4; ++i)
        p.drawRoundedRect(QRectF(at(0.24 + i * 0.14, 0.06), at(0.34 + i * 0.14, 0.5)), w * 0.05, w * 0.05);
    }
  } else if (name == "cursorarrow.click.2") {
    QPainterPath arrow(at(0.30, 0.22));
    arrow.lineTo(at(0.30, 0.92));
    arrow.lineTo(at(0.48, 0.74));
    arrow.lineTo(at(0.72, 0.74));
    arrow.closeSubpath();
    p.drawPath(arrow);
    p.drawLine(at(0.10, 0.10), at(0.20, 0.18));
    p.drawLine(at(0.50, 0.10), at(0.42, 0.18));
  } else if (name == "questionmark.circle") {
    p.drawEllipse(QRectF(at(0.08, 0.08), at(0.92, 0.92)));
    QFont f = p.font();
    f.setPixelSize(static_cast<int>(h * 0.6));
    f.setBold(true);
    p.setFont(f);
    p.drawText(rc, Qt::AlignCenter, "?");
  } else if (name == "arrow.up.circle.fill" || name == "exclamationmark.circle.fill") {
    circleFilled(color);
    pen.setColor(Qt::white);
    p.setPen(pen);
    if (name == "arrow.up.circle.fill") {
      p.drawLine(at(0.5, 0.74), at(0.5, 0.28));
      p.drawLine(at(0.32, 0.46), at(0.5, 0.28));
      p.drawLine(at(0.68, 0.46), at(0.5, 0.28));
    } else {
      p.drawLine(at(0.5, 0.24), at(0.5, 0.56));
      p.drawPoint(at(0.5, 0.74));
    }
  } else if (name == "chevron.up.down") {
    p.drawPolyline(QPolygonF({at(0.28, 0.38), at(0.5, 0.18), at(0.72, 0.38)}));
    p.drawPolyline(QPolygonF({at(0.28, 0.62), at(0.5, 0.82), at(0.72, 0.62)}));
  } else {
    // An unknown name gets a plain ring, so a missing icon is visible and takes its usual space.
    p.drawEllipse(QRectF(at(0.15, 0.15), at(0.85, 0.85)));
  }
  p.restore();
}

SymbolView::SymbolView(int side, double symbolSize, QWidget* parent) : QWidget(parent), symbolSize_(symbolSize) {
  setFixedSize(side, side);
}

// Takes functions of the dark flag instead of fixed colours, so each repaint picks the colour for
// the theme of that moment. An empty tint means the label colour; an empty badge means no
// background.
void SymbolView::set(const std::string& symbol, std::function<QColor(bool)> tint, std::function<QColor(bool)> badge,
                     double badgeRadius) {
  symbol_ = symbol;
  tint_ = std::move(tint);
  badge_ = std::move(badge);
  radius_ = badgeRadius;
  update();
}

void SymbolView::paintEvent(QPaintEvent*) {
  const bool dark = HubTheme::isDark();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  if (badge_) {
    p.setPen(Qt::NoPen);
    p.setBrush(badge_(dark));
    p.drawRoundedRect(QRectF(rect()), radius_, radius_);
  }
  // The badge is already drawn by now, so a view without a symbol can still show its background.
  if (symbol_.empty()) return;
  const double s = symbolSize_;
  drawSymbol(p, symbol_, QRectF((width() - s) / 2, (height() - s) / 2, s, s),
             tint_ ? tint_(dark) : HubTheme::label(dark));
}

StatusDot::StatusDot(int diameter, QWidget* parent) : QWidget(parent) { setFixedSize(diameter, diameter); }

void StatusDot::paintEvent(QPaintEvent*) {
  // Without a colour function the dot is invisible but keeps its place in the layout.
  if (!color_) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setPen(Qt::NoPen);
  p.setBrush(color_(HubTheme::isDark()));
  p.drawEllipse(QRectF(rect()));
}

CustomDrawView::CustomDrawView(Kind kind, int width, int height, QWidget* parent) : QWidget(parent), kind_(kind) {
  setFixedSize(width, height);
}

void CustomDrawView::setBars(int level, bool orange) {
  if (level == level_ && orange == orange_) return;
  level_ = level;
  orange_ = orange;
  update();
}

void CustomDrawView::setProgress(double fraction) {
  if (fraction == progress_) return;
  progress_ = fraction;
  update();
}

void CustomDrawView::paintEvent(QPaintEvent*) {
  const bool dark = HubTheme::isDark();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  if (kind_ == Kind::signalBars) {
    p.setPen(Qt::NoPen);
    const double heights[] = {4, 7, 10};
    for (int k = 1; k <= 3; ++k) {
      // Bar k is lit when the level reaches it: level 2 lights the first two and leaves the third
      // faint.
      p.setBrush(level_ >= k ? (orange_ ? HubTheme::orange(dark) : HubTheme::green(dark))
                             : HubTheme::label(dark, 0.18 / 0.85));
      const double bh = heights[k - 1];
      // Bars are 2.5 wide at a step of 4, so they start at 0, 4 and 8, and they stand on the lower
      // edge.
      p.drawRoundedRect(QRectF(4.0 * (k - 1), height() - bh, 2.5, bh), 1, 1);
    }
    return;
  }
  const QPointF c(width() / 2.0, height() / 2.0);
  const QRectF ring(c.x() - 6.5, c.y() - 6.5, 13, 13);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(HubTheme::label(dark, 0.14 / 0.85), 2));
  p.drawEllipse(ring);
  // From the top, clockwise; a tiny fraction still shows the arc of 0.04.
  const double f = std::max(0.04, std::min(progress_, 1.0));
  p.setPen(QPen(HubTheme::accent(dark), 2, Qt::SolidLine, Qt::RoundCap));
  // A negative span runs clockwise: a fraction of 0.25 gives -1440 sixteenths, which is 90 degrees
  // from the top to the right.
  p.drawArc(ring, 90 * 16, static_cast<int>(-f * 360 * 16));
}

Spinner::Spinner(int side, QWidget* parent) : QWidget(parent) {
  setFixedSize(side, side);
  hide();
}

void Spinner::setSpinning(bool on) {
  setVisible(on);
  // The timer id doubles as the running flag, so repeated calls with the same value neither start
  // a second timer nor kill one twice. At 80 ms a step, twelve steps make a turn in just under a
  // second.
  if (on && !timer_) timer_ = startTimer(80);
  if (!on && timer_) {
    killTimer(timer_);
    timer_ = 0;
  }
}

void Spinner::timerEvent(QTimerEvent*) {
  step_ = (step_ + 1) % 12;
  update();
}

void Spinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  const bool dark = HubTheme::isDark();
  const QPointF c(width() / 2.0, height() / 2.0);
  // One pixel less than half the width leaves room for the round caps of the spokes.
  const double r = width() / 2.0 - 1;
  for (int i = 0; i < 12; ++i) {
    const double a = (i * 30.0) * M_PI / 180.0;
    // Adding 12 keeps the remainder from going negative. At step 0 spoke 0 is faintest with 0.15
    // and spoke 11 strongest with 1.0; each step moves the pattern on by one spoke, clockwise.
    const double alpha = 0.15 + 0.85 * ((12 + i - step_) % 12) / 11.0;
    p.setPen(QPen(HubTheme::label(dark, alpha), 1.5, Qt::SolidLine, Qt::RoundCap));
    // Sine for x and negative cosine for y measure the angle clockwise from the top: spoke 3, at
    // 90 degrees, points to the right. Starting at 0.45 of the radius keeps the middle open.
    p.drawLine(c + QPointF(std::sin(a) * r * 0.45, -std::cos(a) * r * 0.45),
               c + QPointF(std::sin(a) * r, -std::cos(a) * r));
  }
}

}  // namespace mk::qt
