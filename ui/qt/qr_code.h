#pragma once
// A link as a QR code: libqrencode gives the module grid (error correction "L"), drawn here at 352 x 352 with
// slightly overlapping square modules and finder patterns that each round their one outer corner.
#include <QImage>
#include <QPainterPath>
#include <QRectF>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

namespace mk::qt {

struct QRModules {
  int size = 0;  // modules per side
  std::vector<bool> dark;  // row by row, the top row first
  bool at(int row, int column) const { return dark[static_cast<size_t>(row) * size + column]; }
};

class QRCodeImage {
 public:
  static constexpr int kSide = 352;
  enum class OuterCorner { topLeft, topRight, bottomLeft };
  // The module grid of `text`, or none when it cannot be encoded.
  static std::optional<QRModules> modules(const std::string& text);
  // A transparent kSide x kSide image with the code in sRGB (0.11, 0.11, 0.13); a null image on failure.
  static QImage make(const std::string& text);
  // A closed path around `rect` with only `corner` rounded (radius r); y points down.
  static QPainterPath finderPath(OuterCorner corner, const QRectF& rect, double r);
};

// The 88 x 88 badge that shows a QR image: on a white square with a 4-point frame in dark appearance, bare in
// light. It redraws the code only when the text changes.
class QRBadge : public QWidget {
 public:
  explicit QRBadge(QWidget* parent = nullptr);
  // None clears the image and hides the badge.
  void update(const std::optional<std::string>& text);
  const std::optional<std::string>& text() const { return text_; }
  const QImage& image() const { return image_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::optional<std::string> text_;
  QImage image_;
};

}  // namespace mk::qt
