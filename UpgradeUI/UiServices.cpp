#include "UiServices.h"

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>

namespace {

QString RunFileDialog(QWidget* parent, const QString& caption, const QString& filter,
                      const QString& defaultSuffix, bool save) {
    QFileDialog dialog(parent, caption, QString(), filter);
    // Qt's own dialog honours the default suffix and the filter list everywhere.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setDefaultSuffix(defaultSuffix);
    if (save) {
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
    } else {
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::ExistingFile);
    }
    if (dialog.exec() != QDialog::Accepted) return QString();
    const QStringList files = dialog.selectedFiles();
    return files.isEmpty() ? QString() : files.first();
}

}  // namespace

QString CUiServices::GetOpenFileName(QWidget* parent, const QString& filter,
                                     const QString& defaultSuffix) {
    return RunFileDialog(parent, QStringLiteral("Open File"), filter, defaultSuffix, false);
}

QString CUiServices::GetSaveFileName(QWidget* parent, const QString& filter,
                                     const QString& defaultSuffix) {
    return RunFileDialog(parent, QStringLiteral("Save Dump As"), filter, defaultSuffix, true);
}

void CUiServices::ShowMessage(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::NoIcon, QApplication::applicationDisplayName(), text,
                    QMessageBox::Ok, parent);
    box.exec();
}

int CUiServices::TrackPopupMenu(QWidget* parent, const QPoint& globalPos) {
    QMenu menu(parent);
    QAction* open = menu.addAction(QStringLiteral("Open File"));
    QAction* cancel = menu.addAction(QStringLiteral("Cancel Select"));
    QAction* chosen = menu.exec(globalPos);
    if (chosen == open) return ID_OPEN_FILE;
    if (chosen == cancel) return ID_CANCEL_SELECT;
    return 0;
}

std::vector<platform::SerialPortInfo> CUiServices::ListPorts() {
    return platform::ListSerialPorts();
}

QString DescribePort(const platform::SerialPortInfo& info) {
    QStringList parts;
    if (!info.manufacturer.empty()) parts << QString::fromStdString(info.manufacturer);
    if (!info.product.empty()) parts << QString::fromStdString(info.product);
    QString text = parts.join(QLatin1Char(' '));
    if (text.isEmpty() && !info.vendorId.empty())
        text =
            QStringLiteral("USB %1:%2")
                .arg(QString::fromStdString(info.vendorId), QString::fromStdString(info.productId));
    if (text.isEmpty() && !info.driver.empty()) text = QString::fromStdString(info.driver);
    if (text.isEmpty()) text = QString::fromStdString(info.kind);
    if (!info.serial.empty())
        text += QStringLiteral(", serial ") + QString::fromStdString(info.serial);
    return text;
}
