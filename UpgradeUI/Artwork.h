// Our own artwork from the resources: the left-side picture and the two
// 16x16 row icons of the select page.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QSize>
#include <QWidget>

class QSvgRenderer;

// Icon strip of the select page: 0 no file attached, 1 file attached.
QIcon RowIcon(int image);
// An SVG resource drawn at a size (for tests and screenshots too).
QPixmap RenderSvg(const QString& resource, const QSize& size);

// The decorative picture on the left of every page; keeps its aspect ratio.
class CSidePicture : public QWidget {
    Q_OBJECT
  public:
    explicit CSidePicture(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    bool IsValid() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QSvgRenderer* renderer_;
};
