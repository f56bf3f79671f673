// Desktop services without windows, for tests and the screenshot tool: file
// dialogs answer from a queue, message boxes and menus are recorded.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <string>
#include <vector>

#include "UiServices.h"

struct FileDialogCall {
    bool save = false;
    QString filter;
    QString defaultSuffix;
};

struct QuestionCall {
    QString text;
    QString acceptText;
    QString rejectText;
    MessageKind kind = MessageKind::Information;
};

// A USB serial adapter as the port listing reports one.
inline platform::SerialPortInfo FtdiAdapter(const std::string& serial = {}) {
    platform::SerialPortInfo usb;
    usb.device = "/dev/ttyUSB0";
    usb.kind = "usb-serial";
    usb.vendorId = "0403";
    usb.productId = "6001";
    usb.manufacturer = "FTDI";
    usb.product = "FT232R USB UART";
    usb.serial = serial;
    return usb;
}

class CScriptedServices : public CUiServices {
  public:
    // Answers of the next file dialogs; an empty string cancels the dialog.
    QStringList fileAnswers;
    std::vector<FileDialogCall> fileDialogs;
    QStringList messages;
    std::vector<MessageKind> messageKinds;  // beside messages, one per box
    // Answer of the popup menu (ID_OPEN_FILE, ID_CANCEL_SELECT or 0).
    int menuAnswer = 0;
    int menuShown = 0;
    std::vector<platform::SerialPortInfo> ports;
    QStringList openedFolders;
    // Runs when a message box would be shown (before it is recorded).
    std::function<void(const QString&)> onMessage;
    // Questions asked (their texts, and every detail), and the answers to give
    // (empty: accept).
    QStringList questions;
    std::vector<QuestionCall> questionCalls;
    QList<bool> answers;
    // Runs when a question would be shown (before it is answered).
    std::function<void(const QuestionCall&)> onQuestion;

    QString GetOpenFileName(QWidget*, const QString& filter, const QString& suffix) override {
        return Answer(false, filter, suffix);
    }
    QString GetSaveFileName(QWidget*, const QString& filter, const QString& suffix) override {
        return Answer(true, filter, suffix);
    }
    void ShowMessage(QWidget*, const QString& text, MessageKind kind) override {
        if (onMessage) onMessage(text);
        messages << text;
        messageKinds.push_back(kind);
    }
    bool Ask(QWidget*, const QString& text, const QString& acceptText, const QString& rejectText,
             MessageKind kind) override {
        const QuestionCall call{text, acceptText, rejectText, kind};
        if (onQuestion) onQuestion(call);
        questions << text;
        questionCalls.push_back(call);
        return answers.isEmpty() ? true : answers.takeFirst();
    }
    int TrackPopupMenu(QWidget*, const QPoint&) override {
        ++menuShown;
        return menuAnswer;
    }
    std::vector<platform::SerialPortInfo> ListPorts() override { return ports; }
    void OpenFolder(const QString& folder) override { openedFolders << folder; }

  private:
    QString Answer(bool save, const QString& filter, const QString& suffix) {
        fileDialogs.push_back({save, filter, suffix});
        return fileAnswers.isEmpty() ? QString() : fileAnswers.takeFirst();
    }
};
