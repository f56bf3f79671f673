// What the pages ask of the desktop: file dialogs, message boxes, the popup
// menu and the list of serial devices. Tests replace it to drive the pages
// without modal windows.
#pragma once

#include <QPoint>
#include <QString>
#include <memory>
#include <vector>

#include "serialports.h"

class QFileDialog;
class QMessageBox;
class QWidget;

// Commands of the select page's popup menu.
constexpr int ID_OPEN_FILE = 32771;
constexpr int ID_CANCEL_SELECT = 32772;

// Title of every message box.
extern const char kMessageCaption[];
// Width a window manager takes from a title bar for its icon and buttons; a
// message box is at least its title's width plus this, so the title shows whole.
constexpr int kTitleBarRoom = 160;

// What a message box tells: its icon.
enum class MessageKind { Information, Warning, Error };

// What the wizard remembers between runs (the last folder of the file
// dialogs): $XDG_STATE_HOME/stbupgrade/wizard.ini, ~/.local/state/... by default.
QString DefaultStateFile();

class CUiServices {
  public:
    // stateFile: where the last folder is kept between runs; read at the first
    // file dialog, written when one is accepted.
    explicit CUiServices(QString stateFile = DefaultStateFile());
    virtual ~CUiServices() = default;

    // One existing file; filter in Qt syntax ("ABS File(*.abs);;All File (*)").
    // Empty when the user cancels.
    virtual QString GetOpenFileName(QWidget* parent, const QString& filter,
                                    const QString& defaultSuffix);
    // One file to write; asks before overwriting. Empty when the user cancels.
    virtual QString GetSaveFileName(QWidget* parent, const QString& filter,
                                    const QString& defaultSuffix);
    // A message box with an OK button.
    virtual void ShowMessage(QWidget* parent, const QString& text, MessageKind kind);
    // A question (rich text) with an accept and a reject button; true when the
    // user accepts. Enter and Escape take the reject button.
    virtual bool Ask(QWidget* parent, const QString& text, const QString& acceptText,
                     const QString& rejectText, MessageKind kind);
    // The popup menu "Open File" / "Cancel Select" at a screen position;
    // returns ID_OPEN_FILE, ID_CANCEL_SELECT or 0 when dismissed.
    virtual int TrackPopupMenu(QWidget* parent, const QPoint& globalPos);
    // Serial devices present on this machine.
    virtual std::vector<platform::SerialPortInfo> ListPorts();
    // Shows a folder in the desktop's file manager.
    virtual void OpenFolder(const QString& folder);

    // Folder of the last file chosen in a file dialog, in this run or an
    // earlier one; the next dialog opens there (empty: the current folder).
    QString LastFolder();

  private:
    QString RunFileDialog(QWidget* parent, const QString& caption, const QString& filter,
                          const QString& defaultSuffix, bool save);

    QString stateFile_;
    QString lastFolder_;
    bool stateRead_ = false;
};

// The file dialog the Get...FileName calls run: Qt's own (a desktop portal's
// would drop the default suffix), sized for long names, opened in folder.
std::unique_ptr<QFileDialog> CreateFileDialog(QWidget* parent, const QString& caption,
                                              const QString& filter, const QString& defaultSuffix,
                                              bool save, const QString& folder);
// The message box ShowMessage runs.
std::unique_ptr<QMessageBox> CreateMessageBox(QWidget* parent, const QString& text,
                                              MessageKind kind);
// The question Ask runs; its accept button has the AcceptRole.
std::unique_ptr<QMessageBox> CreateQuestionBox(QWidget* parent, const QString& text,
                                               const QString& acceptText, const QString& rejectText,
                                               MessageKind kind);
