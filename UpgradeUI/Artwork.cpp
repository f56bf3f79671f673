#include "Artwork.h"

#include <QLinearGradient>
#include <QPainter>
#include <QResizeEvent>
#include <QSvgRenderer>
#include <algorithm>

// The resources live in a static library: register them before first use,
// since the linker would otherwise drop their unreferenced initialiser.
static void InitArtResources() {
    static const bool done = [] {
        Q_INIT_RESOURCE(upgradeui);
        return true;
    }();
    (void)done;
}

namespace {

constexpr char kSidePicture[] = ":/upgradeui/box_cable.svg";
constexpr char kIconBlank[] = ":/upgradeui/doc_blank.svg";
constexpr char kIconTick[] = ":/upgradeui/doc_tick.svg";
constexpr char kAppIcon[] = ":/upgradeui/stbupgrade.svg";

// The strip's width follows the page's height at the picture's aspect ratio,
// within bounds that keep the page's controls room on small and tall windows.
constexpr int kPictureMinWidth = 120;
constexpr int kPictureMaxWidth = 260;
// The picture's sky runs from this colour at its top to the next at its bottom;
// whatever the picture leaves free is filled to match.
constexpr QRgb kSkyTop = qRgb(0x1f, 0x4e, 0x79);
constexpr QRgb kSkyBottom = qRgb(0x5b, 0x8f, 0xc7);

}  // namespace

QPixmap RenderSvg(const QString& resource, const QSize& size) {
    InitArtResources();
    QSvgRenderer renderer(resource);
    QPixmap pixmap(size);
    pixmap.fill(Qt::transparent);
    if (!renderer.isValid()) return QPixmap();
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    return pixmap;
}

QIcon RowIcon(int image) {
    const QString name = QString::fromLatin1(image == 1 ? kIconTick : kIconBlank);
    QIcon icon;
    // Drawn at 1x and 2x so that the list stays sharp on high-density screens.
    icon.addPixmap(RenderSvg(name, QSize(16, 16)));
    icon.addPixmap(RenderSvg(name, QSize(32, 32)));
    return icon;
}

QIcon ApplicationIcon() {
    InitArtResources();
    // QIcon draws an SVG file at whatever size the desktop asks for.
    return QIcon(QString::fromLatin1(kAppIcon));
}

CSidePicture::CSidePicture(QWidget* parent) : QWidget(parent) {
    InitArtResources();
    renderer_ = new QSvgRenderer(QString::fromLatin1(kSidePicture), this);
    setFixedWidth(WidthFor(340));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
}

QSize CSidePicture::sizeHint() const {
    return QSize(WidthFor(340), 340);
}

int CSidePicture::WidthFor(int height) const {
    const QSize natural = renderer_->defaultSize();
    if (natural.isEmpty()) return kPictureMinWidth;
    const int width = height * natural.width() / natural.height();
    return std::clamp(width, kPictureMinWidth, kPictureMaxWidth);
}

QRectF CSidePicture::PictureRect() const {
    const QSize natural = renderer_->defaultSize();
    if (natural.isEmpty() || width() <= 0 || height() <= 0) return QRectF();
    // Whole picture, never cropped: centred across, from the top down.
    const QSizeF drawn = QSizeF(natural).scaled(QSizeF(size()), Qt::KeepAspectRatio);
    return QRectF((width() - drawn.width()) / 2.0, 0, drawn.width(), drawn.height());
}

void CSidePicture::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The layout gives the height; the width follows it on the next pass.
    const int wanted = WidthFor(height());
    if (wanted != width()) setFixedWidth(wanted);
}

bool CSidePicture::IsValid() const {
    return renderer_->isValid();
}

void CSidePicture::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF target = PictureRect();
    if (target.isEmpty()) return;
    QLinearGradient sky(0, target.top(), 0, target.bottom());
    sky.setColorAt(0, QColor(kSkyTop));
    sky.setColorAt(1, QColor(kSkyBottom));
    painter.fillRect(rect(), sky);
    renderer_->render(&painter, target);
}
