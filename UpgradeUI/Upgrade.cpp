#include "Upgrade.h"

#include "UpgradeProcess.h"
#include "UpgradeSheet.h"

bool CUpgradeApp::InitInstance(CUiServices* services) {
    CUpgradeProcess::Instance()->Initialise();
    CUpgradeSheet sheet(services);
    sheet.exec();
    return false;
}
