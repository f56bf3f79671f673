// What the pages ask of the desktop: file dialogs, message boxes, the popup
// menu and the list of serial devices. Tests replace it to drive the pages
// without modal windows.
#pragma once

#include <QPoint>
#include <QString>
#include <vector>

#include "serialports.h"

class QWidget;

// Commands of the select page's popup menu.
constexpr int ID_OPEN_FILE = 32771;
constexpr int ID_CANCEL_SELECT = 32772;

class CUiServices {
  public:
    virtual ~CUiServices() = default;

    // One existing file; filter in Qt syntax ("ABS File (*.abs);;All File (*)").
    // Empty when the user cancels.
    virtual QString GetOpenFileName(QWidget* parent, const QString& filter,
                                    const QString& defaultSuffix);
    // One file to write; asks before overwriting. Empty when the user cancels.
    virtual QString GetSaveFileName(QWidget* parent, const QString& filter,
                                    const QString& defaultSuffix);
    // A message box with an OK button.
    virtual void ShowMessage(QWidget* parent, const QString& text);
    // The popup menu "Open File" / "Cancel Select" at a screen position;
    // returns ID_OPEN_FILE, ID_CANCEL_SELECT or 0 when dismissed.
    virtual int TrackPopupMenu(QWidget* parent, const QPoint& globalPos);
    // Serial devices present on this machine.
    virtual std::vector<platform::SerialPortInfo> ListPorts();
};

// A readable one-line description of a device ("FTDI FT232R USB UART, serial A10K").
QString DescribePort(const platform::SerialPortInfo& info);
