// Common frame of the three pages: the picture on the left, the page's own
// controls on the right, and the hooks the sheet calls.
#pragma once

#include <QVBoxLayout>
#include <QWizardPage>

class CUpgradeSheet;
class CUpgradeProcess;
class CSidePicture;

class CWizardPage : public QWizardPage {
    Q_OBJECT
  public:
    CWizardPage(CUpgradeSheet* sheet, const QString& heading);

    // Runs the create hook on the first activation, then the activate hook.
    void Activate();
    virtual void OnNext() {}
    virtual void OnBack() {}
    virtual void OnCancel() {}

    CSidePicture* Picture() const { return picture_; }

  protected:
    virtual void OnCreate() {}
    virtual void OnActivate() {}

    CUpgradeSheet* Sheet() const { return sheet_; }
    // The session driver, or nullptr once the sheet has started closing.
    CUpgradeProcess* Session() const;
    // Where the page puts its controls.
    QVBoxLayout* Content() const { return content_; }

  private:
    CUpgradeSheet* sheet_;
    CSidePicture* picture_;
    QVBoxLayout* content_;
    bool created_ = false;
};
