// Our own artwork from the resources: the left-side picture, the two 16x16
// row icons of the select page and the application icon.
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
// The window icon; the same SVG is installed as the desktop entry's icon.
QIcon ApplicationIcon();

// The decorative picture on the left of every page. It grows and shrinks
// with the window, keeps its aspect ratio and is always drawn whole.
class CSidePicture : public QWidget {
    Q_OBJECT
  public:
    explicit CSidePicture(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    bool IsValid() const;
    // Where the picture is drawn inside the widget.
    QRectF PictureRect() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    int WidthFor(int height) const;

    QSvgRenderer* renderer_;
};
