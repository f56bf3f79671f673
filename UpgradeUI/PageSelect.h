// Select page: one row for the whole image and one per visible chunk; each
// row takes a file (checked against the box) or a dump file name.
#pragma once

#include <QString>

#include "WizardPage.h"

class QCheckBox;
class QLabel;
class QSpinBox;
class CUpgradeProcess;
class QTreeWidget;
class QTreeWidgetItem;

constexpr int IDC_SELECT_HEADER = 1025;
constexpr int IDC_CHUNK_LIST = 1007;

constexpr int kItemColumnWidth = 170;
constexpr int kFileColumnWidth = 300;
// Columns of the list: the two of the page, then the box's version and size of
// each chunk, shown between them.
constexpr int kItemColumn = 0;
constexpr int kFileColumn = 1;
constexpr int kVersionColumn = 2;
constexpr int kSizeColumn = 3;

// File dialog filter and default extension for a chunk identifier (0 for the
// whole image), in Qt's filter syntax: the chunk's own ("ABS File(*.abs)"),
// then "All File (*)": "*" rather than "*.*", which on Linux would hide files
// without a dot in their name.
struct FileFilter {
    QString filter;
    QString defaultSuffix;
};
FileFilter FileFilterFor(uint32_t chunkId);

class CPageSelect : public CWizardPage {
    Q_OBJECT
  public:
    explicit CPageSelect(CUpgradeSheet* sheet);

    void OnNext() override;
    void OnBack() override;
    // Popup menu commands (ID_OPEN_FILE, ID_CANCEL_SELECT).
    void OnCommand(int command);

    QLabel* Header() const { return header_; }
    // Protocol, flash size and boot version of the box.
    QLabel* BoxDetails() const { return details_; }
    QTreeWidget* List() const { return list_; }
    // The job's options (kept in the settings file): the two check boxes
    // apply to an upgrade only; the stall limit in seconds, 0 waits forever.
    QCheckBox* VerifyOption() const { return verify_; }
    QCheckBox* SkipOption() const { return skip_; }
    QSpinBox* StallLimit() const { return stall_; }
    // Item value of a row: -1 for the whole image, else the chunk index.
    int ItemValue(int row) const;

  protected:
    void OnCreate() override;
    void OnActivate() override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void FitFileColumn();
    // The first selected row, or -1.
    int SelectedRow() const;
    // False while the whole-image row holds a file and value is a chunk row.
    bool MayChooseFile(int value) const;
    void AttachFile();
    void ShowAttached(int row);
    void DetachRow(int row);
    void DetachAll();
    void UpdateNextButton();
    bool AnyFileChosen() const;
    void OnContextMenu(const QPoint& pos);
    void ShowBoxDetails(CUpgradeProcess& session);
    // Asks before a whole image clears the chunks' files; true to go on.
    bool MayClearChunkFiles();
    // Shows what the upgrade will do per chunk; true when the user confirms.
    bool ConfirmUpgrade();
    QWidget* CreateOptions();
    // The controls from the session's kept options.
    void ShowOptions(const CUpgradeProcess& session);
    // The controls into the kept options and into the next job.
    void ApplyOptions();

    QLabel* header_;
    QLabel* details_;
    QTreeWidget* list_;
    QCheckBox* verify_;
    QCheckBox* skip_;
    QSpinBox* stall_;
};
