#include "Upgrade.h"

#include <QApplication>

#include "Artwork.h"
#include "UpgradeProcess.h"
#include "UpgradeSheet.h"

void SetApplicationIdentity() {
    QApplication::setApplicationName(QStringLiteral("stbupgrade-wizard"));
    QApplication::setApplicationVersion(QStringLiteral(STB_VERSION));
    // Matches the installed .desktop entry, so that the desktop groups the
    // windows under its name and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("stbupgrade-wizard"));
    QApplication::setWindowIcon(ApplicationIcon());
}

bool CUpgradeApp::InitInstance(CUiServices* services) {
    CUpgradeProcess::Instance()->Initialise();
    CUpgradeSheet sheet(services);
    sheet.exec();
    return false;
}
