// The application: starts the session driver, then shows the modal wizard.
#pragma once

class CUiServices;

class CUpgradeApp {
  public:
    // Session Instance + Initialise, then the wizard until it closes. Returns
    // false: the application ends with the sheet.
    bool InitInstance(CUiServices* services = nullptr);
};
