// The application: starts the session driver, then shows the modal wizard.
#pragma once

class CUiServices;

// Name, version, desktop entry and window icon of the wizard. No display name:
// the desktop would append it to every window title, and the sheet's title is
// the caption the sheet sets, nothing more.
void SetApplicationIdentity();

class CUpgradeApp {
  public:
    // Session Instance + Initialise, then the wizard until it closes. Returns
    // false: the application ends with the sheet.
    bool InitInstance(CUiServices* services = nullptr);
};
