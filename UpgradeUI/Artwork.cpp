#include "Artwork.h"

#include <QPainter>
#include <QSvgRenderer>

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

CSidePicture::CSidePicture(QWidget* parent) : QWidget(parent) {
    InitArtResources();
    renderer_ = new QSvgRenderer(QString::fromLatin1(kSidePicture), this);
    setFixedWidth(150);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
}

QSize CSidePicture::sizeHint() const {
    return QSize(150, 340);
}

bool CSidePicture::IsValid() const {
    return renderer_->isValid();
}

void CSidePicture::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QSize natural = renderer_->defaultSize();
    if (natural.isEmpty()) return;
    // Fill the height; the picture's own background covers the strip.
    QSize drawn = natural.scaled(size(), Qt::KeepAspectRatioByExpanding);
    QRectF target((width() - drawn.width()) / 2.0, 0, drawn.width(), drawn.height());
    painter.fillRect(rect(), QColor(0x5b, 0x8f, 0xc7));
    renderer_->render(&painter, target);
}
