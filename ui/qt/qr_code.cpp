/*
 * Encodes a text as a QR grid, paints the grid into a square image and shows that image in a small
 * fixed-size widget. QRCodeImage::make() takes the grid from modules() but draws the three corner
 * patterns itself with finderPath(). A text that cannot be encoded passes up as an empty optional,
 * then a null image, then a hidden badge. QRBadge keeps the finished image, so a repaint just
 * scales it.
 */
#include "ui/qt/qr_code.h"

#include <qrencode.h>

#include <QPainter>

#include <memory>

#include "ui/qt/hub_theme.h"

namespace mk::qt {

std::optional<QRModules> QRCodeImage::modules(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // 8-bit mode keeps every byte of the link as it is; the version is the smallest that fits.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                        QR_ECLEVEL_L),
      &QRcode_free);
  // The smallest QR code has 21 modules per side, and the corner patterns drawn later rely on at
  // least that size.
  if (!code || code->width < 21) return std::nullopt;
  QRModules m;
  m.size = code->width;
  m.dark.resize(static_cast<size_t>(m.size) * m.size);
  // libqrencode packs several flags into each byte; the lowest bit says whether the module is
  // dark.
  for (size_t i = 0; i < m.dark.size(); ++i) m.dark[i] = (code->data[i] & 1) != 0;
  return m;
}

// Corners that are not chosen get radius 0, so their lines meet in a sharp angle and the arc is
// skipped.
QPainterPath QRCodeImage::finderPath(OuterCorner corner, const QRectF& rect, double r) {
  const double left = rect.left(), right = rect.right(), top = rect.top(), bottom = rect.bottom();
  const double tl = corner == OuterCorner::topLeft ? r : 0;
  const double tr = corner == OuterCorner::topRight ? r : 0;
  const double bl = corner == OuterCorner::bottomLeft ? r : 0;
  QPainterPath p;
  p.moveTo(left + tl, top);
  // Clockwise on screen: top edge to the right, down the right side, back along the bottom, up the left.
  p.lineTo(right - tr, top);
  // Qt counts angles counter-clockwise from three o'clock, so 90 with a sweep of -90 runs
  // clockwise from the top to the right side.
  if (tr > 0) p.arcTo(QRectF(right - 2 * tr, top, 2 * tr, 2 * tr), 90, -90);
  p.lineTo(right, bottom);
  p.lineTo(left + bl, bottom);
  if (bl > 0) p.arcTo(QRectF(left, bottom - 2 * bl, 2 * bl, 2 * bl), 270, -90);
  p.lineTo(left, top + tl);
  if (tl > 0) p.arcTo(QRectF(left, top, 2 * tl, 2 * tl), 180, -90);
  p.closeSubpath();
  return p;
}

QImage QRCodeImage::make(const std::string& text) {
  auto grid = modules(text);
  if (!grid) return {};
  const int m = grid->size;
  QImage image(kSide, kSide, QImage::Format_ARGB32_Premultiplied);
  if (image.isNull()) return {};
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing, true);
  const QColor ink = QColor::fromRgbF(0.11f, 0.11f, 0.13f, 1.0f);
  // Usually fractional: 25 modules give 14.08 pixels each.
  const double s = static_cast<double>(kSide) / m;

  auto inFinder = [m](int r, int c) {
    return (r <= 6 && c <= 6) || (r <= 6 && c >= m - 7) || (c <= 6 && r >= m - 7);
  };
  p.setPen(Qt::NoPen);
  p.setBrush(ink);
  // Neighbouring squares overlap by a quarter pixel, which keeps antialiasing from leaving pale
  // seams at fractional edges.
  for (int r = 0; r < m; ++r)
    for (int c = 0; c < m; ++c)
      if (!inFinder(r, c) && grid->at(r, c)) p.drawRect(QRectF(s * c - 0.125, s * r - 0.125, s + 0.25, s + 0.25));

  struct Finder {
    int column, row;
    OuterCorner corner;
  };
  const Finder finders[] = {{0, 0, OuterCorner::topLeft}, {m - 7, 0, OuterCorner::topRight},
                            {0, m - 7, OuterCorner::bottomLeft}};
  QPen ring(ink, s);
  ring.setJoinStyle(Qt::MiterJoin);
  for (const auto& f : finders) {
    const double x0 = s * f.column, y0 = s * f.row;
    p.setPen(ring);
    p.setBrush(Qt::NoBrush);
    // The pen is one module wide and centred on the path, so a 6-module path inset by half a
    // module covers exactly the 7-module pattern.
    p.drawPath(finderPath(f.corner, QRectF(x0 + s / 2, y0 + s / 2, 6 * s, 6 * s), 2 * s));
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    QPainterPath eye = finderPath(f.corner, QRectF(x0 + 2 * s, y0 + 2 * s, 3 * s, 3 * s), s);
    eye.setFillRule(Qt::WindingFill);
    p.drawPath(eye);
  }
  p.end();
  return image;
}

QRBadge::QRBadge(QWidget* parent) : QWidget(parent) {
  setFixedSize(88, 88);
  hide();
}

void QRBadge::update(const std::optional<std::string>& text) {
  // A text that failed to encode is remembered too, so passing it again does not retry.
  if (text && text_ == text) return;
  if (!text) {
    text_.reset();
    image_ = QImage();
    hide();
    return;
  }
  text_ = text;
  image_ = QRCodeImage::make(*text);
  setVisible(!image_.isNull());
  // Qualified because this class's own update() hides the QWidget one.
  QWidget::update();
}

void QRBadge::paintEvent(QPaintEvent*) {
  if (image_.isNull()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setRenderHint(QPainter::SmoothPixmapTransform, true);
  QRectF target(0, 0, 88, 88);
  if (HubTheme::isDark(this)) {
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRoundedRect(target, 8, 8);
    target = QRectF(4, 4, 80, 80);
  }
  p.drawImage(target, image_);
}

}  // namespace mk::qt
