/*
 * Implements the desktop services with real Qt widgets. The file dialogs are built by
 * CreateFileDialog and run by RunFileDialog, which remembers the chosen folder in an INI state
 * file that LastFolder reads lazily. Message and question boxes come from the Create helpers and
 * run modally, and the two-item popup menu is mapped to command IDs.
 */
#include "UiServices.h"

#include <QAction>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHeaderView>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QTreeView>
#include <QUrl>

const char kMessageCaption[] = "STB Upgrade";

namespace {

// Settings key of the chosen folder in the state file: read once in LastFolder, written after each
// accepted dialog.
constexpr char kLastFolderKey[] = "FileDialog/LastFolder";

// Wide enough for the name, size, type and date columns of long firmware
// names; never more than most of the screen.
constexpr QSize kFileDialogSize(880, 540);

// Any kind not listed, Information included, falls through to the information icon.
QMessageBox::Icon IconOf(MessageKind kind) {
    switch (kind) {
        case MessageKind::Warning:
            return QMessageBox::Warning;
        case MessageKind::Error:
            return QMessageBox::Critical;
        case MessageKind::Information:
            break;
    }
    return QMessageBox::Information;
}

}  // namespace

std::unique_ptr<QFileDialog> CreateFileDialog(QWidget* parent, const QString& caption,
                                              const QString& filter, const QString& defaultSuffix,
                                              bool save, const QString& folder) {
    auto dialog = std::make_unique<QFileDialog>(parent, caption, folder, filter);
    // Qt's own dialog honours the default suffix and the filter list everywhere.
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->setDefaultSuffix(defaultSuffix);
    if (save) {
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
    } else {
        dialog->setAcceptMode(QFileDialog::AcceptOpen);
        dialog->setFileMode(QFileDialog::ExistingFile);
    }
    // Long names get the room; size and date always show whole.
    if (auto* view = dialog->findChild<QTreeView*>(QStringLiteral("treeView"))) {
        QHeaderView* header = view->header();
        header->setStretchLastSection(false);
        header->setSectionResizeMode(0, QHeaderView::Stretch);
        // Column 0 (the name) stretches, and every later column, such as size and date, is sized
        // to its content.
        for (int column = 1; column < header->count(); ++column)
            header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
    // Capped at 90% of the available screen area. On a 1280x720 area the 880x540 default stays as
    // it is; on 800x600 it becomes 720x540. Without a parent the primary screen is used, and with
    // no screen at all nothing is capped.
    QSize size = kFileDialogSize;
    const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
    if (screen) size = size.boundedTo(screen->availableGeometry().size() * 0.9);
    dialog->resize(size);
    return dialog;
}

QString DefaultStateFile() {
    // An unset, empty or relative XDG_STATE_HOME is ignored and $HOME/.local/state is used, giving
    // $HOME/.local/state/stbupgrade/wizard.ini.
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/state");
    return base + QStringLiteral("/stbupgrade/wizard.ini");
}

CUiServices::CUiServices(QString stateFile) : stateFile_(std::move(stateFile)) {}

QString CUiServices::LastFolder() {
    // stateRead_ limits the file to one read per object; an empty stateFile_ turns persistence
    // off, so only folders chosen in this run are offered.
    if (!stateRead_ && !stateFile_.isEmpty()) {
        stateRead_ = true;
        const QString saved =
            QSettings(stateFile_, QSettings::IniFormat).value(kLastFolderKey).toString();
        // A folder that has gone since (a removed stick) is not offered again.
        if (lastFolder_.isEmpty() && QFileInfo(saved).isDir()) lastFolder_ = saved;
    }
    return lastFolder_;
}

QString CUiServices::RunFileDialog(QWidget* parent, const QString& caption, const QString& filter,
                                   const QString& defaultSuffix, bool save) {
    std::unique_ptr<QFileDialog> dialog =
        CreateFileDialog(parent, caption, filter, defaultSuffix, save, LastFolder());
    // Cancel, Escape or closing the window all return an empty string and leave the remembered
    // folder unchanged.
    if (dialog->exec() != QDialog::Accepted) return QString();
    const QStringList files = dialog->selectedFiles();
    if (files.isEmpty()) return QString();
    // The chosen file's folder becomes the next start folder, so /media/stick/fw.abs gives
    // /media/stick. It is written at once, so a later run opens there too.
    lastFolder_ = QFileInfo(files.first()).absolutePath();
    if (!stateFile_.isEmpty()) {
        QSettings state(stateFile_, QSettings::IniFormat);
        state.setValue(kLastFolderKey, lastFolder_);
    }
    return files.first();
}

QString CUiServices::GetOpenFileName(QWidget* parent, const QString& filter,
                                     const QString& defaultSuffix) {
    return RunFileDialog(parent, QStringLiteral("Open File"), filter, defaultSuffix, false);
}

QString CUiServices::GetSaveFileName(QWidget* parent, const QString& filter,
                                     const QString& defaultSuffix) {
    return RunFileDialog(parent, QStringLiteral("Save Dump As"), filter, defaultSuffix, true);
}

std::unique_ptr<QMessageBox> CreateMessageBox(QWidget* parent, const QString& text,
                                              MessageKind kind) {
    auto box = std::make_unique<QMessageBox>(IconOf(kind), QString::fromLatin1(kMessageCaption),
                                             text, QMessageBox::Ok, parent);
    // A short text makes a narrow box whose title bar would cut the title; a
    // spanning spacer is what QMessageBox's own layout honours as a minimum.
    QFont titleFont = box->font();
    titleFont.setBold(true);
    // A title 120 pixels wide in the bold font needs a spacer of 280 pixels, so the box is at
    // least that wide.
    const int width = QFontMetrics(titleFont).horizontalAdvance(box->windowTitle()) + kTitleBarRoom;
    // The spacer takes a new last row spanning every column; if the layout is not a grid, no
    // minimum width is added.
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout()))
        grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                      grid->rowCount(), 0, 1, grid->columnCount());
    return box;
}

void CUiServices::ShowMessage(QWidget* parent, const QString& text, MessageKind kind) {
    CreateMessageBox(parent, text, kind)->exec();
}

std::unique_ptr<QMessageBox> CreateQuestionBox(QWidget* parent, const QString& text,
                                               const QString& acceptText, const QString& rejectText,
                                               MessageKind kind) {
    auto box = CreateMessageBox(parent, text, kind);
    // Rich text lets callers use <p> and <b> in the question.
    box->setTextFormat(Qt::RichText);
    // Removes the OK button that CreateMessageBox added, so only the two given buttons remain.
    box->setStandardButtons(QMessageBox::NoButton);
    box->addButton(acceptText, QMessageBox::AcceptRole);
    // The safe answer is the default: a second Enter never starts anything.
    QPushButton* reject = box->addButton(rejectText, QMessageBox::RejectRole);
    box->setDefaultButton(reject);
    box->setEscapeButton(reject);
    return box;
}

bool CUiServices::Ask(QWidget* parent, const QString& text, const QString& acceptText,
                      const QString& rejectText, MessageKind kind) {
    std::unique_ptr<QMessageBox> box =
        CreateQuestionBox(parent, text, acceptText, rejectText, kind);
    box->exec();
    // Escape and closing the box go to the reject button, so true comes only from a click on the
    // accept button.
    return box->buttonRole(box->clickedButton()) == QMessageBox::AcceptRole;
}

int CUiServices::TrackPopupMenu(QWidget* parent, const QPoint& globalPos) {
    QMenu menu(parent);
    QAction* open = menu.addAction(QStringLiteral("Open File"));
    QAction* cancel = menu.addAction(QStringLiteral("Cancel Select"));
    // Blocks until an item is chosen; a dismissed menu returns null, which maps to 0.
    QAction* chosen = menu.exec(globalPos);
    if (chosen == open) return ID_OPEN_FILE;
    if (chosen == cancel) return ID_CANCEL_SELECT;
    return 0;
}

std::vector<platform::SerialPortInfo> CUiServices::ListPorts() {
    return platform::ListSerialPorts();
}

void CUiServices::OpenFolder(const QString& folder) {
    // openUrl returns false when no handler takes the folder; the failure is only logged, and the
    // caller is not told.
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
        qWarning().noquote() << "cannot open the folder" << folder
                             << "- no file manager answered; open it by hand";
}
