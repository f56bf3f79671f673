/*
 * Builds the wizard page where the user picks a file for the whole image or for single chunks of
 * the box's chunk table, and sets the job options. Activation rebuilds the list from the session's
 * table with a whole-image row first. A double-click or the context menu opens a file dialog,
 * CheckChunkFile judges the file, and an accepted file is attached in the session and shown in its
 * row, which also decides whether Next is enabled. The verify, skip and stall controls write the
 * session's preferences and job options on every change. Next first shows an upgrade's plan for
 * confirmation, then waits for the worker, switches to the process page and starts the job; worker
 * events reaching this page are swallowed.
 */
#include "PageSelect.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QCursor>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QSpinBox>
#include <QTreeWidget>
#include <algorithm>

#include "Artwork.h"
#include "JobPlan.h"
#include "Outcome.h"
#include "SessionEvent.h"
#include "UiServices.h"
#include "UpgradeProcess.h"
#include "UpgradeSheet.h"
#include "chunkselect.h"
#include "link.h"
#include "status.h"

namespace {

// Row labels for the whole-image row in upgrade and dump mode; the upgrade text also sets the
// minimum width of the item column.
constexpr char kWholeUpgrade[] = "All Chunk(No BootLoader)";
constexpr char kWholeDump[] = "All Chunk";

constexpr int kVersionColumnWidth = 90;
constexpr int kSizeColumnWidth = 80;

// Keeps the image index in Qt::UserRole + 1 beside the icon; this page uses 0 for a row without a
// file and 1 for one with a file.
void SetRowIcon(QTreeWidgetItem* item, int image) {
    item->setIcon(0, RowIcon(image));
    item->setData(0, Qt::UserRole + 1, image);
}

// Escapes text for the rich-text messages, so a name or path holding "<" or "&" shows as written.
QString Html(const std::string& text) {
    return QString::fromStdString(text).toHtmlEscaped();
}

// A session error line without its framing ("\r\n->Error:...\r\n").
std::string PlainLine(std::string text) {
    // Trims CR and LF from both ends, e.g. "\r\n->Error:Bad size\r\n" becomes "->Error:Bad size"
    // and then "Bad size".
    const size_t first = text.find_first_not_of("\r\n");
    const size_t last = text.find_last_not_of("\r\n");
    // A text of nothing but CR and LF gives npos and becomes empty; otherwise last - first + 1 is
    // the length of the kept middle.
    text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    const std::string error = "->Error:";
    // rfind at position 0 only matches at the very start, so this strips the prefix only when the
    // line begins with it.
    if (text.rfind(error, 0) == 0) text.erase(0, error.size());
    return text;
}

// "MC3.2.1 → MC9.9.9": what the chunk's version text becomes.
QString VersionChange(const PlannedChunk& chunk) {
    // A negative index marks a chunk the box does not hold yet, so no box version exists to show.
    const QString box = chunk.index >= 0 ? Html(chunk.boxVersion) : QStringLiteral("(new)");
    // A moved chunk keeps its content, so no arrow or file version is shown.
    if (chunk.action == PlanAction::kMoved) return box;
    const QString file =
        chunk.fileHasVersion ? Html(chunk.fileVersion) : QStringLiteral("raw data, no version");
    return box + QStringLiteral(" &rarr; ") + file;
}

QString ActionText(const PlannedChunk& chunk) {
    if (chunk.action == PlanAction::kMoved) return QStringLiteral("moved, unchanged");
    if (chunk.action == PlanAction::kSkipped)
        return QStringLiteral("moved: the box already holds it");
    // Only a sent chunk lists its size, because only its bytes travel to the box.
    return QStringLiteral("sent, ") + Html(FormatBytes(static_cast<double>(chunk.bytes)));
}

}  // namespace

// Maps a chunk id to the file dialog's filter and default suffix; the whole-image row asks with id
// 0 and gets the ABS filter. An unknown id falls back to "other file(*.bin);;All File (*)", and
// kUserDatabaseId gives "user db(*.udf);;All File (*)" with suffix "udf".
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
      details_(new QLabel(this)),
      list_(new QTreeWidget(this)),
      verify_(new QCheckBox(QStringLiteral("Verify after burn"), this)),
      skip_(new QCheckBox(QStringLiteral("Skip unchanged chunks"), this)),
      stall_(new QSpinBox(this)) {
    header_->setObjectName(QStringLiteral("idc%1").arg(IDC_SELECT_HEADER));
    list_->setObjectName(QStringLiteral("idc%1").arg(IDC_CHUNK_LIST));
    details_->setObjectName(QStringLiteral("boxDetails"));
    details_->setWordWrap(true);
    list_->setColumnCount(4);
    list_->setHeaderLabels({QStringLiteral("Item"), QStringLiteral("File"),
                            QStringLiteral("Version"), QStringLiteral("Size")});
    // The box's version and size of a chunk stand beside its name.
    list_->header()->moveSection(kVersionColumn, 1);
    // After both moves the visible order is name, version, size, then the chosen file last.
    list_->header()->moveSection(kSizeColumn, 2);
    // With the header hidden, the file column does not stretch by itself; FitFileColumn sizes it.
    list_->setHeaderHidden(true);
    list_->setRootIsDecorated(false);
    list_->setItemsExpandable(false);
    list_->setUniformRowHeights(true);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setIconSize(QSize(16, 16));
    list_->setTextElideMode(Qt::ElideMiddle);
    // Right-click and the menu key then emit customContextMenuRequested, which is tied to
    // OnContextMenu below.
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    // Without this a double-click could start editing a cell instead of opening the file dialog.
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);

    Content()->addWidget(header_);
    Content()->addWidget(details_);
    Content()->addWidget(list_, 1);
    auto* hint = new QLabel(
        QStringLiteral(
            "Double-click a row to choose its file; right-click (or the menu key) for more."),
        this);
    // A disabled label is drawn greyed, so the hint reads as a note and not as a control.
    hint->setEnabled(false);
    Content()->addWidget(hint);
    Content()->addWidget(CreateOptions());

    // Resizes of the list's visible area reach eventFilter, which re-fits the file column.
    list_->viewport()->installEventFilter(this);
    connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] { AttachFile(); });
    connect(list_, &QWidget::customContextMenuRequested, this, &CPageSelect::OnContextMenu);
}

// Every change to any of the three controls calls ApplyOptions, so the session always holds what
// is on screen.
QWidget* CPageSelect::CreateOptions() {
    verify_->setObjectName(QStringLiteral("verifyOption"));
    verify_->setToolTip(
        QStringLiteral("After the burn, read every chunk written back from the box and compare "
                       "it with its file."));
    skip_->setObjectName(QStringLiteral("skipOption"));
    skip_->setToolTip(
        QStringLiteral("Chunks the box already holds byte for byte are moved, not sent again."));
    stall_->setObjectName(QStringLiteral("stallLimit"));
    // 0 is the lowest value and shows as "wait forever" through the special value text.
    stall_->setRange(0, static_cast<int>(kMaxStallSeconds));
    stall_->setSuffix(QStringLiteral(" s"));
    stall_->setSpecialValueText(QStringLiteral("wait forever"));
    stall_->setValue(static_cast<int>(kDefaultStallSeconds));
    stall_->setToolTip(
        QStringLiteral("A transfer or dump that makes no progress for this long is given up; a "
                       "burn is never interrupted, only no longer waited for. 0 waits forever."));
    auto* label = new QLabel(QStringLiteral("Stall limit:"), this);
    label->setBuddy(stall_);

    auto* options = new QWidget(this);
    auto* row = new QHBoxLayout(options);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(verify_);
    row->addWidget(skip_);
    row->addStretch(1);
    row->addWidget(label);
    row->addWidget(stall_);
    connect(verify_, &QCheckBox::toggled, this, [this] { ApplyOptions(); });
    connect(skip_, &QCheckBox::toggled, this, [this] { ApplyOptions(); });
    connect(stall_, &QSpinBox::valueChanged, this, [this] { ApplyOptions(); });
    return options;
}

void CPageSelect::ShowOptions(const CUpgradeProcess& session) {
    const JobPreferences& kept = session.GetJobPreferences();
    // The blockers keep the toggled and valueChanged signals quiet while the kept values load;
    // without them each setter would run ApplyOptions and store a mix of old and new values.
    const QSignalBlocker blockVerify(verify_), blockSkip(skip_), blockStall(stall_);
    verify_->setChecked(kept.verify);
    skip_->setChecked(kept.skipUnchanged);
    stall_->setValue(static_cast<int>(kept.stallSeconds));
    // A dump neither verifies nor skips.
    const bool upgrade = session.GetOperateMode() == kOperateUpgrade;
    // The checkboxes are only hidden in dump mode; their kept values stay loaded.
    verify_->setVisible(upgrade);
    skip_->setVisible(upgrade);
}

// The preferences keep the user's choices in any mode, while the job options only get verify and
// skip in upgrade mode. The stall limit goes over in milliseconds: 30 s becomes 30000, and 0 stays
// 0.
void CPageSelect::ApplyOptions() {
    CUpgradeProcess* session = Session();
    if (!session) return;
    JobPreferences kept;
    kept.verify = verify_->isChecked();
    kept.skipUnchanged = skip_->isChecked();
    kept.stallSeconds = static_cast<uint32_t>(stall_->value());
    session->SetJobPreferences(kept);
    const bool upgrade = session->GetOperateMode() == kOperateUpgrade;
    JobOptions options = session->GetJobOptions();
    options.verify = upgrade && kept.verify;
    options.skipUnchanged = upgrade && kept.skipUnchanged;
    session->SetJobOptions(options);
    session->SetStallLimitMs(kept.stallSeconds * 1000u);
}

void CPageSelect::OnCreate() {
    // Wide enough for the whole-image row's text in the font in use.
    const int text = list_->fontMetrics().horizontalAdvance(QString::fromLatin1(kWholeUpgrade));
    // The item column gets at least the whole-image text plus 40 pixels; text 150 pixels wide
    // gives max(kItemColumnWidth, 190).
    list_->setColumnWidth(kItemColumn, std::max(kItemColumnWidth, text + 16 + 24));
    list_->setColumnWidth(kVersionColumn, kVersionColumnWidth);
    list_->setColumnWidth(kSizeColumn, kSizeColumnWidth);
    list_->setColumnWidth(kFileColumn, kFileColumnWidth);
    // No horizontal scroll bar, because FitFileColumn gives the file column only the room that is
    // left.
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    FitFileColumn();
}

void CPageSelect::FitFileColumn() {
    // The file's path takes the room that is left and is shortened in the
    // middle, so its name stays in view without a scroll bar. (A hidden
    // header does not stretch its last section by itself.)
    int others = 0;
    for (int column : {kItemColumn, kVersionColumn, kSizeColumn})
        others += list_->columnWidth(column);
    // Viewport 600 pixels wide with 300 taken by the other columns leaves 300 for the file; at 350
    // wide it is held at the floor of 90.
    list_->setColumnWidth(kFileColumn,
                          std::max(kVersionColumnWidth, list_->viewport()->width() - others));
}

bool CPageSelect::eventFilter(QObject* watched, QEvent* event) {
    // The event is only observed, never consumed, so the viewport still handles its own resize.
    if (watched == list_->viewport() && event->type() == QEvent::Resize) FitFileColumn();
    return CWizardPage::eventFilter(watched, event);
}

void CPageSelect::OnActivate() {
    // Next starts disabled; UpdateNextButton enables it once a file is attached.
    Sheet()->SetButtons({QStringLiteral("< Back"), true}, {QStringLiteral("Next >"), false},
                        {QStringLiteral("Exit"), true});

    CUpgradeProcess* session = Session();
    if (!session) return;
    const int mode = session->GetOperateMode();
    header_->setText(QStringLiteral("Operate:") +
                     (mode != 0 ? QStringLiteral(" Dump ") : QStringLiteral(" Upgrade ")) +
                     (GetSlaveTarget() != 0 ? QStringLiteral("---- (Slave) ----")
                                            : QStringLiteral("---- (Master) ----")));
    // The session's choices are cleared along with the rows below, so every file must be chosen
    // again each time this page shows.
    session->ClearSelection();
    ShowBoxDetails(*session);
    ShowOptions(*session);
    // Pushes the loaded preferences into the job options for the current mode; ShowOptions blocked
    // the signals that would otherwise do this.
    ApplyOptions();

    list_->clear();
    auto* whole = new QTreeWidgetItem(
        {QString::fromLatin1(mode != 0 ? kWholeDump : kWholeUpgrade), QString()});
    // Qt::UserRole holds what a row stands for: kWholeImageRow here, a chunk's index in the table
    // for the other rows.
    whole->setData(0, Qt::UserRole, kWholeImageRow);
    SetRowIcon(whole, 0);
    list_->addTopLevelItem(whole);

    const ChunkTable& table = session->GetChunkTable();
    // The count is capped at the table's capacity, so a larger count from the box cannot index
    // past the array.
    const uint32_t count = std::min<uint32_t>(table.count, kChunkTableCapacity);
    // Entry 0 is not listed; the whole-image row stands first instead, and masked chunks are left
    // out.
    for (uint32_t i = 1; i < count; ++i) {
        const ChunkInfo& chunk = table.chunks[i];
        if (chunk.masked) continue;
        auto* item =
            new QTreeWidgetItem({QString::fromLatin1(ChunkText(chunk.name).c_str()), QString(),
                                 QString::fromLatin1(ChunkText(chunk.version).c_str()),
                                 QString::fromStdString(FormatBytes(ChunkSize(chunk)))});
        item->setTextAlignment(kSizeColumn, Qt::AlignRight | Qt::AlignVCenter);
        item->setData(0, Qt::UserRole, static_cast<int>(i));
        SetRowIcon(item, 0);
        list_->addTopLevelItem(item);
    }
    // The keyboard starts in the list: arrows pick a row, the menu key opens its menu.
    list_->setFocus();
}

void CPageSelect::ShowBoxDetails(CUpgradeProcess& session) {
    // The protocol byte splits into two nibbles: 0x21 shows as "2.1".
    const int protocol = session.GetProtocolVersion();
    const uint32_t flash = session.GetChunkTable().flashSize;
    const uint8_t* boot = session.GetBootVersion();
    QString bootText;
    // The boot version is read up to its first zero byte and at most 16 bytes.
    for (int i = 0; i < 16 && boot[i]; ++i) bootText += QLatin1Char(static_cast<char>(boot[i]));
    details_->setText(QStringLiteral("Box: protocol %1.%2, flash %3, boot loader %4")
                          .arg(protocol >> 4)
                          .arg(protocol & 0xF)
                          .arg(flash ? QString::fromStdString(FormatBytes(flash))
                                     : QStringLiteral("size unknown"))
                          .arg(bootText.isEmpty() ? QStringLiteral("version unknown") : bootText));
}

int CPageSelect::ItemValue(int row) const {
    QTreeWidgetItem* item = list_->topLevelItem(row);
    // A row that does not exist counts as the whole-image row.
    return item ? item->data(0, Qt::UserRole).toInt() : kWholeImageRow;
}

int CPageSelect::SelectedRow() const {
    const QList<QTreeWidgetItem*> selected = list_->selectedItems();
    if (selected.isEmpty()) return -1;
    const int row = list_->indexOfTopLevelItem(selected.first());
    // -1 means no row is selected.
    return row >= 0 && row < list_->topLevelItemCount() ? row : -1;
}

// Only the first row holding a file decides; the whole image is row 0, so once it has a file no
// chunk row may get one, and the refusal is silent.
bool CPageSelect::MayChooseFile(int value) const {
    for (int row = 0; row < list_->topLevelItemCount(); ++row) {
        if (!list_->topLevelItem(row)->text(kFileColumn).isEmpty())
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
    // Choosing a whole image while chunk files exist first asks whether they may be cleared;
    // declining leaves everything as it was.
    if (value == kWholeImageRow && !MayClearChunkFiles()) return;

    const ChunkTable& table = session->GetChunkTable();
    // The row value is an index into the chunk table; the whole-image row asks with id 0.
    const uint32_t id = value >= 0 ? table.chunks[value].id : 0;
    const FileFilter filter = FileFilterFor(id);
    const bool dump = session->GetOperateMode() == kOperateDump;
    CUiServices& services = Sheet()->Services();
    // A dump writes the chosen file, so it asks where to save; an upgrade reads one, so it asks
    // which file to open.
    const QString path = dump ? services.GetSaveFileName(this, filter.filter, filter.defaultSuffix)
                              : services.GetOpenFileName(this, filter.filter, filter.defaultSuffix);
    // An empty path means the dialog was cancelled.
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

// Three chunk names A, B and C are shown as "A, B and C". Returns true when no chunk has a file,
// otherwise whether the user chose to go on.
bool CPageSelect::MayClearChunkFiles() {
    QStringList names;
    for (int row = 0; row < list_->topLevelItemCount(); ++row) {
        QTreeWidgetItem* item = list_->topLevelItem(row);
        if (ItemValue(row) != kWholeImageRow && !item->text(kFileColumn).isEmpty())
            names << item->text(kItemColumn).toHtmlEscaped();
    }
    if (names.isEmpty()) return true;
    const bool dump = Session() && Session()->GetOperateMode() == kOperateDump;
    const QString list = names.size() == 1
                             ? names.first()
                             : names.mid(0, names.size() - 1).join(QStringLiteral(", ")) +
                                   QStringLiteral(" and ") + names.last();
    const QString text =
        (dump ? QStringLiteral("<p>A dump of the whole flash replaces the single chunks: the "
                               "files chosen for %1 will be cleared.</p>")
              : QStringLiteral("<p>A whole image replaces every chunk: the files chosen for %1 "
                               "will be cleared.</p>"))
            .arg(list);
    return Sheet()->Services().Ask(
        this, text, dump ? QStringLiteral("Choose a dump file") : QStringLiteral("Choose an image"),
        QStringLiteral("Keep my files"), MessageKind::Warning);
}

bool CPageSelect::ConfirmUpgrade() {
    CUpgradeProcess* session = Session();
    if (!session) return false;
    JobPlan plan;
    std::string error;
    // When the plan cannot be made the user sees the session's error, stripped of its framing and
    // escaped, or a default text when the session gave none.
    if (session->MakePlan(plan, false, &error) != STATUS_SUCCESS) {
        // A file that changed or vanished since it was chosen: nothing is sent.
        Sheet()->Services().ShowMessage(
            this,
            QStringLiteral("<p>%1</p><p>Choose the file again.</p>")
                .arg(Html(error.empty() ? std::string("A chosen file cannot be read.")
                                        : PlainLine(error))),
            MessageKind::Warning);
        return false;
    }
    QString text = QStringLiteral("<p><b>Write into the box and burn its flash?</b></p>");
    // A whole image lists the chunks it holds; otherwise a non-empty fallback text says the image
    // goes chunk by chunk.
    if (plan.wholeImage)
        text += QStringLiteral("<p>The whole image %1 is sent; the chunks it holds:</p>")
                    .arg(Html(plan.image));
    else if (!plan.fallback.empty())
        text +=
            QStringLiteral("<p>The image goes chunk by chunk: %1.</p>").arg(Html(plan.fallback));
    text += QStringLiteral("<table cellspacing=\"0\" cellpadding=\"2\">");
    for (const PlannedChunk& chunk : plan.chunks) {
        text += QStringLiteral("<tr><td>%1</td><td>&nbsp;&nbsp;%2</td><td>&nbsp;&nbsp;%3</td></tr>")
                    .arg(Html(chunk.name), VersionChange(chunk),
                         plan.wholeImage ? QString() : ActionText(chunk));
    }
    text += QStringLiteral("</table>");
    text += QStringLiteral(
                "<p>To send: %1%2. Once the burn has begun it cannot be stopped; do "
                "not power the box off until it has restarted.</p>")
                .arg(Html(FormatBytes(static_cast<double>(plan.bytes))),
                     plan.wholeImage ? QString()
                                     : QStringLiteral(" in %1 of %2 chunks")
                                           .arg(plan.ChosenCount())
                                           .arg(plan.chunks.size()));
    // True only when the user picks "Write and burn".
    return Sheet()->Services().Ask(this, text, QStringLiteral("Write and burn"),
                                   QStringLiteral("Cancel"), MessageKind::Warning);
}

void CPageSelect::ShowAttached(int row) {
    CUpgradeProcess* session = Session();
    if (!session) return;
    const int value = ItemValue(row);
    // The path is read before DetachAll, which also detaches the whole-image row when it still
    // shows an earlier file.
    const std::string path = session->SelectionFor(value)->path;
    if (value == kWholeImageRow) {
        // The session already dropped the chunks' files; clear their rows.
        DetachAll();
        // Attaches the whole image again after DetachAll, which may have detached it along with
        // the chunk files; an empty check result is passed.
        session->AttachFile(kWholeImageRow, path, ChunkCheckResult{});
    }
    QTreeWidgetItem* item = list_->topLevelItem(row);
    item->setText(kFileColumn, QString::fromStdString(path));
    item->setToolTip(kFileColumn, QString::fromStdString(path));
    // The row now shows a chosen file, and Next is re-checked against the session.
    SetRowIcon(item, 1);
    UpdateNextButton();
}

void CPageSelect::DetachRow(int row) {
    CUpgradeProcess* session = Session();
    if (!session) return;
    session->DetachFile(ItemValue(row));
    QTreeWidgetItem* item = list_->topLevelItem(row);
    item->setText(kFileColumn, QString());
    item->setToolTip(kFileColumn, QString());
    SetRowIcon(item, 0);
    UpdateNextButton();
}

// Clears every row showing a file, the whole-image row included, and detaches it in the session;
// Next is not re-checked here.
void CPageSelect::DetachAll() {
    CUpgradeProcess* session = Session();
    if (!session) return;
    for (int row = 0; row < list_->topLevelItemCount(); ++row) {
        QTreeWidgetItem* item = list_->topLevelItem(row);
        if (item->text(kFileColumn).isEmpty()) continue;
        SetRowIcon(item, 0);
        item->setText(kFileColumn, QString());
        item->setToolTip(kFileColumn, QString());
        session->DetachFile(ItemValue(row));
    }
    // Repaints the list so the changed icons show at once.
    list_->viewport()->update();
}

bool CPageSelect::AnyFileChosen() const {
    CUpgradeProcess* session = Session();
    if (!session) return false;
    return session->AnyFileAttached();
}

void CPageSelect::UpdateNextButton() {
    // Next is enabled exactly when the session reports an attached file.
    Sheet()->EnableButton(ID_WIZNEXT, AnyFileChosen());
}

void CPageSelect::OnContextMenu(const QPoint&) {
    if (SelectedRow() < 0) return;
    // A command of 0 means the menu was closed without a choice.
    const int command = Sheet()->Services().TrackPopupMenu(list_, QCursor::pos());
    if (command != 0) OnCommand(command);
}

void CPageSelect::OnCommand(int command) {
    // Choosing a file and dropping the selected row's file are the only commands this page
    // handles.
    if (command == ID_OPEN_FILE) {
        AttachFile();
    } else if (command == ID_CANCEL_SELECT) {
        const int row = SelectedRow();
        if (row >= 0) DetachRow(row);
    }
}

// Checks first that a file is chosen, then confirms an upgrade, waits for the worker, switches to
// the process page and starts the job; a dump skips the confirmation.
void CPageSelect::OnNext() {
    CUpgradeProcess* session = Session();
    if (!session) return;
    if (!AnyFileChosen()) {
        Sheet()->Services().ShowMessage(this, QStringLiteral("Please select file first!"),
                                        MessageKind::Information);
        return;
    }
    // Nothing is sent to the box until the user has seen what will happen.
    if (session->GetOperateMode() == kOperateUpgrade && !ConfirmUpgrade()) return;
    // The connect worker has posted its last message; let it finish closing the port.
    session->WaitForWorker();
    // The process page is made active before the job starts, so the job's first messages reach
    // that page.
    Sheet()->SetActivePage(PAGE_PROCESS);
    if (!session->StartJob()) {
        // No worker will ever report: end the job on the process page as failed.
        QCoreApplication::postEvent(
            Sheet(), new CSessionEvent(WM_APP_LOG, 0, 0,
                                       QStringLiteral("The job could not be started. Press "
                                                      "Restart and connect again.\r\n")));
        // Both events are posted to the sheet and handled later on the event loop, after the page
        // switch has finished.
        QCoreApplication::postEvent(Sheet(), new CSessionEvent(WM_APP_JOB_DONE, 1, 0, QString()));
    }
}

void CPageSelect::OnBack() {
    Sheet()->SetActivePage(PAGE_CONNECT);
}

bool CPageSelect::event(QEvent* event) {
    // The worker's messages are not shown here; they end with this page.
    if (CWorkerEvent::IsWorkerEvent(event->type())) return true;
    return CWizardPage::event(event);
}
