#include "PageSelect.h"

#include <QCoreApplication>
#include <QCursor>
#include <QHeaderView>
#include <QLabel>
#include <QTreeWidget>
#include <algorithm>

#include "Artwork.h"
#include "SessionEvent.h"
#include "UiServices.h"
#include "UpgradeProcess.h"
#include "UpgradeSheet.h"
#include "chunkselect.h"
#include "link.h"

namespace {

constexpr char kWholeUpgrade[] = "All Chunk(No BootLoader)";
constexpr char kWholeDump[] = "All Chunk";

void SetRowIcon(QTreeWidgetItem* item, int image) {
    item->setIcon(0, RowIcon(image));
    item->setData(0, Qt::UserRole + 1, image);
}

}  // namespace

FileFilter FileFilterFor(uint32_t chunkId) {
    const char* label = "other file";
    const char* ext = "bin";
    switch (chunkId) {
        case 0:
        case kBootLoaderId:
            label = "ABS File";
            ext = "abs";
            break;
        case 0x02FD0100:
        case 0x02FD0200:
        case 0x02FD0300:
            label = "Logo file";
            ext = "m2v";
            break;
        case 0x03FC0100:
            label = "default db";
            ext = "ddf";
            break;
        case kUserDatabaseId:
            label = "user db";
            ext = "udf";
            break;
        default:
            break;
    }
    FileFilter f;
    f.filter =
        QStringLiteral("%1(*.%2);;All File (*)").arg(QLatin1String(label), QLatin1String(ext));
    f.defaultSuffix = QLatin1String(ext);
    return f;
}

CPageSelect::CPageSelect(CUpgradeSheet* sheet)
    : CWizardPage(sheet, QStringLiteral("Choose the files")),
      header_(new QLabel(QStringLiteral("Operate: Upgrade"), this)),
      list_(new QTreeWidget(this)) {
    header_->setObjectName(QStringLiteral("idc%1").arg(IDC_SELECT_HEADER));
    list_->setObjectName(QStringLiteral("idc%1").arg(IDC_CHUNK_LIST));
    list_->setColumnCount(2);
    list_->setHeaderLabels({QStringLiteral("Item"), QStringLiteral("File")});
    list_->setHeaderHidden(true);
    list_->setRootIsDecorated(false);
    list_->setItemsExpandable(false);
    list_->setUniformRowHeights(true);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setIconSize(QSize(16, 16));
    list_->setTextElideMode(Qt::ElideMiddle);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);

    Content()->addWidget(header_);
    Content()->addWidget(list_, 1);
    auto* hint = new QLabel(
        QStringLiteral("Double-click a row to choose its file; right-click for more."), this);
    hint->setEnabled(false);
    Content()->addWidget(hint);

    connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] { AttachFile(); });
    connect(list_, &QWidget::customContextMenuRequested, this, &CPageSelect::OnContextMenu);
}

void CPageSelect::OnCreate() {
    // Wide enough for the whole-image row's text in the font in use.
    const int text = list_->fontMetrics().horizontalAdvance(QString::fromLatin1(kWholeUpgrade));
    list_->setColumnWidth(0, std::max(kItemColumnWidth, text + 16 + 24));
    list_->setColumnWidth(1, kFileColumnWidth);
}

void CPageSelect::OnActivate() {
    CUpgradeSheet* sheet = Sheet();
    sheet->EnableButton(ID_WIZBACK, true);
    sheet->EnableButton(ID_WIZNEXT, false);
    sheet->EnableButton(ID_WIZCANCEL, true);
    sheet->SetButtonText(ID_WIZBACK, QStringLiteral("< Back"));
    sheet->SetButtonText(ID_WIZNEXT, QStringLiteral("Next >"));
    sheet->SetButtonText(ID_WIZCANCEL, QStringLiteral("Exit"));

    CUpgradeProcess* session = Session();
    if (!session) return;
    const int mode = session->GetOperateMode();
    header_->setText(QStringLiteral("Operate:") +
                     (mode != 0 ? QStringLiteral(" Dump ") : QStringLiteral(" Upgrade ")) +
                     (GetSlaveTarget() != 0 ? QStringLiteral("---- (Slave) ----")
                                            : QStringLiteral("---- (Master) ----")));
    session->ClearSelection();

    list_->clear();
    auto* whole = new QTreeWidgetItem(
        {QString::fromLatin1(mode != 0 ? kWholeDump : kWholeUpgrade), QString()});
    whole->setData(0, Qt::UserRole, kWholeImageRow);
    SetRowIcon(whole, 0);
    list_->addTopLevelItem(whole);

    const ChunkTable& table = session->GetChunkTable();
    const uint32_t count = std::min<uint32_t>(table.count, kChunkTableCapacity);
    for (uint32_t i = 1; i < count; ++i) {
        const ChunkInfo& chunk = table.chunks[i];
        if (chunk.masked) continue;
        auto* item =
            new QTreeWidgetItem({QString::fromLatin1(ChunkText(chunk.name).c_str()), QString()});
        item->setData(0, Qt::UserRole, static_cast<int>(i));
        SetRowIcon(item, 0);
        list_->addTopLevelItem(item);
    }
}

int CPageSelect::ItemValue(int row) const {
    QTreeWidgetItem* item = list_->topLevelItem(row);
    return item ? item->data(0, Qt::UserRole).toInt() : kWholeImageRow;
}

int CPageSelect::SelectedRow() const {
    const QList<QTreeWidgetItem*> selected = list_->selectedItems();
    if (selected.isEmpty()) return -1;
    const int row = list_->indexOfTopLevelItem(selected.first());
    return row >= 0 && row < list_->topLevelItemCount() ? row : -1;
}

bool CPageSelect::MayChooseFile(int value) const {
    for (int row = 0; row < list_->topLevelItemCount(); ++row) {
        if (!list_->topLevelItem(row)->text(1).isEmpty())
            return !(ItemValue(row) == kWholeImageRow && value != kWholeImageRow);
    }
    return true;
}

void CPageSelect::AttachFile() {
    CUpgradeProcess* session = Session();
    const int row = SelectedRow();
    if (!session || row < 0) return;
    const int value = ItemValue(row);
    if (!MayChooseFile(value)) return;

    const ChunkTable& table = session->GetChunkTable();
    const uint32_t id = value >= 0 ? table.chunks[value].id : 0;
    const FileFilter filter = FileFilterFor(id);
    const bool dump = session->GetOperateMode() == kOperateDump;
    CUiServices& services = Sheet()->Services();
    const QString path = dump ? services.GetSaveFileName(this, filter.filter, filter.defaultSuffix)
                              : services.GetOpenFileName(this, filter.filter, filter.defaultSuffix);
    if (path.isEmpty()) return;

    const ChunkCheckResult check = CheckChunkFile(
        session->GetOperateMode(), value, path.toStdString(), table, session->GetBootVersion());
    if (!check.accepted) {
        // The prescribed text, then the real cause on a line of its own.
        if (!check.message.empty())
            services.ShowMessage(
                this,
                QString::fromStdString(check.reason.empty() ? check.message
                                                            : check.message + "\n" + check.reason),
                MessageKind::Warning);
        return;
    }
    session->AttachFile(value, path.toStdString(), check);
    ShowAttached(row);
}

void CPageSelect::ShowAttached(int row) {
    CUpgradeProcess* session = Session();
    if (!session) return;
    const int value = ItemValue(row);
    const std::string path = session->SelectionFor(value)->path;
    if (value == kWholeImageRow) {
        // The session already dropped the chunks' files; clear their rows.
        DetachAll();
        session->AttachFile(kWholeImageRow, path, ChunkCheckResult{});
    }
    QTreeWidgetItem* item = list_->topLevelItem(row);
    item->setText(1, QString::fromStdString(path));
    item->setToolTip(1, QString::fromStdString(path));
    SetRowIcon(item, 1);
    UpdateNextButton();
}

void CPageSelect::DetachRow(int row) {
    CUpgradeProcess* session = Session();
    if (!session) return;
    session->DetachFile(ItemValue(row));
    QTreeWidgetItem* item = list_->topLevelItem(row);
    item->setText(1, QString());
    item->setToolTip(1, QString());
    SetRowIcon(item, 0);
    UpdateNextButton();
}

void CPageSelect::DetachAll() {
    CUpgradeProcess* session = Session();
    if (!session) return;
    for (int row = 0; row < list_->topLevelItemCount(); ++row) {
        QTreeWidgetItem* item = list_->topLevelItem(row);
        if (item->text(1).isEmpty()) continue;
        SetRowIcon(item, 0);
        item->setText(1, QString());
        item->setToolTip(1, QString());
        session->DetachFile(ItemValue(row));
    }
    list_->viewport()->update();
}

bool CPageSelect::AnyFileChosen() const {
    CUpgradeProcess* session = Session();
    if (!session) return false;
    return session->AnyFileAttached();
}

void CPageSelect::UpdateNextButton() {
    Sheet()->EnableButton(ID_WIZNEXT, AnyFileChosen());
}

void CPageSelect::OnContextMenu(const QPoint&) {
    if (SelectedRow() < 0) return;
    const int command = Sheet()->Services().TrackPopupMenu(list_, QCursor::pos());
    if (command != 0) OnCommand(command);
}

void CPageSelect::OnCommand(int command) {
    if (command == ID_OPEN_FILE) {
        AttachFile();
    } else if (command == ID_CANCEL_SELECT) {
        const int row = SelectedRow();
        if (row >= 0) DetachRow(row);
    }
}

void CPageSelect::OnNext() {
    CUpgradeProcess* session = Session();
    if (!session) return;
    if (!AnyFileChosen()) {
        Sheet()->Services().ShowMessage(this, QStringLiteral("Please select file first!"),
                                        MessageKind::Information);
        return;
    }
    // The connect worker has posted its last message; let it finish closing the port.
    session->WaitForWorker();
    Sheet()->SetActivePage(PAGE_PROCESS);
    if (!session->StartJob()) {
        // No worker will ever report: end the job on the process page as failed.
        QCoreApplication::postEvent(
            Sheet(), new CSessionEvent(WM_APP_LOG, 0, 0,
                                       QStringLiteral("The job could not be started. Press "
                                                      "Restart and connect again.\r\n")));
        QCoreApplication::postEvent(Sheet(), new CSessionEvent(WM_APP_JOB_DONE, 1, 0, QString()));
    }
}

void CPageSelect::OnBack() {
    Sheet()->SetActivePage(PAGE_CONNECT);
}

bool CPageSelect::event(QEvent* event) {
    // The worker's messages are not shown here; they end with this page.
    if (CSessionEvent::IsSessionMessage(event->type())) return true;
    return CWizardPage::event(event);
}
