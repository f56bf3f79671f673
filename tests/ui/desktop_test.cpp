// How the wizard sits on a Linux desktop: the title the window manager shows,
// message box icons and titles, the file dialog, the side picture and the
// application's icon.
#include <QtGui/qpa/qplatformwindow.h>

#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>
#include <QSvgRenderer>
#include <QTimer>
#include <QTreeWidget>

#include "Artwork.h"
#include "PageConnect.h"
#include "PageSelect.h"
#include "UiServices.h"
#include "Upgrade.h"
#include "WizardPage.h"
#include "uitest.h"

namespace {

// The title Qt's desktop platforms (xcb, wayland) put on a top-level window:
// the window's own title, plus the application display name when one is set.
struct DesktopTitle : QPlatformWindow {
    static QString Of(const QWidget* window) {
        return formatWindowTitle(window->windowTitle(), QString::fromUtf8(" \xe2\x80\x94 "));
    }
};

// Runs check on the next modal dialog of type T once it shows, then answers it.
template <typename T>
void WhenShown(const std::function<void(T*)>& check) {
    QTimer::singleShot(0, [check] {
        QTRY_VERIFY(qobject_cast<T*>(QApplication::activeModalWidget()));
        check(qobject_cast<T*>(QApplication::activeModalWidget()));
    });
}

}  // namespace

class DesktopTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<WizardHarness> h;

  private slots:
    void initTestCase() {
        // Qt's own file dialog settings go to a test location, not the user's.
        QStandardPaths::setTestModeEnabled(true);
        SetApplicationIdentity();
    }
    void init() { h = std::make_unique<WizardHarness>(); }
    void cleanup() { h.reset(); }

    void TitleIsTheCaption() {
        h->Start();
        QCOMPARE(DesktopTitle::Of(h->sheet.get()), QString::fromLatin1(kToolVersionText));
        QVERIFY(h->Connect());
        QCOMPARE(DesktopTitle::Of(h->sheet.get()),
                 QString::fromLatin1(kToolVersionText) + QStringLiteral(" Protocol version: 3.0"));
    }

    void ApplicationHasItsIcon() {
        QCOMPARE(QGuiApplication::desktopFileName(), QStringLiteral("stbupgrade-wizard"));
        const QIcon icon = ApplicationIcon();
        QVERIFY(!icon.isNull());
        const QImage image = icon.pixmap(48, 48).toImage();
        QCOMPARE(image.size(), QSize(48, 48));
        // Drawn, not blank: the centre pixel carries the picture.
        QVERIFY(qAlpha(image.pixel(24, 24)) > 0);
        QVERIFY(!QApplication::windowIcon().isNull());
    }

    void MessageBoxCarriesItsIcon_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("icon");
        QTest::newRow("information")
            << int(MessageKind::Information) << int(QMessageBox::Information);
        QTest::newRow("warning") << int(MessageKind::Warning) << int(QMessageBox::Warning);
        QTest::newRow("error") << int(MessageKind::Error) << int(QMessageBox::Critical);
    }
    void MessageBoxCarriesItsIcon() {
        QFETCH(int, kind);
        QFETCH(int, icon);
        // The shortest text the wizard shows makes the narrowest box.
        std::unique_ptr<QMessageBox> box =
            CreateMessageBox(nullptr, QStringLiteral("Dump Error"), MessageKind(kind));
        QCOMPARE(int(box->icon()), icon);
        QCOMPARE(box->windowTitle(), QString::fromLatin1(kMessageCaption));
        QCOMPARE(DesktopTitle::Of(box.get()), QString::fromLatin1(kMessageCaption));
        box->show();
        QVERIFY(QTest::qWaitForWindowExposed(box.get()));
        QFont bold = box->font();
        bold.setBold(true);
        QVERIFY(box->width() >=
                QFontMetrics(bold).horizontalAdvance(box->windowTitle()) + kTitleBarRoom);
    }

    // A question's safe answer is the default: Enter or Escape never says yes.
    void QuestionDefaultsToTheSafeAnswer() {
        std::unique_ptr<QMessageBox> box = CreateQuestionBox(
            nullptr, QStringLiteral("<p><b>Write into the box?</b></p>"),
            QStringLiteral("Write and burn"), QStringLiteral("Cancel"), MessageKind::Warning);
        QCOMPARE(box->textFormat(), Qt::RichText);
        QCOMPARE(int(box->icon()), int(QMessageBox::Warning));
        QCOMPARE(box->buttons().size(), 2);
        QCOMPARE(box->defaultButton()->text(), QStringLiteral("Cancel"));
        QCOMPARE(box->escapeButton()->text(), QStringLiteral("Cancel"));
        QCOMPARE(box->buttonRole(box->defaultButton()), QMessageBox::RejectRole);
        box->show();
        QVERIFY(QTest::qWaitForWindowExposed(box.get()));
        QTest::keyClick(box.get(), Qt::Key_Return);
        QCOMPARE(box->buttonRole(box->clickedButton()), QMessageBox::RejectRole);
    }

    // Each page's messages carry the icon of what they tell.
    void PagesPickTheIcon() {
        h->Start();
        QVERIFY(h->Connect());
        h->sheet->PageSelect()->OnNext();  // nothing chosen yet
        h->OpenFileOnRow(0, h->Path(QStringLiteral("missing.abs")));
        h->sheet->SetActivePage(PAGE_PROCESS);
        h->Post(WM_APP_JOB_DONE, 1, 0);
        QTRY_COMPARE(h->services.messages.size(), 3);
        QCOMPARE(h->services.messages[0], QStringLiteral("Please select file first!"));
        QCOMPARE(h->services.messages[2], QStringLiteral("Upgrade Error"));
        const std::vector<MessageKind> kinds = {MessageKind::Information, MessageKind::Warning,
                                                MessageKind::Error};
        QVERIFY(h->services.messageKinds == kinds);
    }

    void FileDialogIsQtsOwnAtAUsefulSize_data() {
        QTest::addColumn<bool>("save");
        QTest::newRow("open") << false;
        QTest::newRow("save") << true;
    }
    void FileDialogIsQtsOwnAtAUsefulSize() {
        QFETCH(bool, save);
        const FileFilter filter = FileFilterFor(kUserDatabaseId);
        std::unique_ptr<QFileDialog> dialog =
            CreateFileDialog(nullptr, QStringLiteral("Open File"), filter.filter,
                             filter.defaultSuffix, save, h->dir.path());
        QVERIFY(dialog->testOption(QFileDialog::DontUseNativeDialog));
        QCOMPARE(dialog->nameFilters(),
                 (QStringList{QStringLiteral("user db(*.udf)"), QStringLiteral("All File (*)")}));
        QCOMPARE(dialog->selectedNameFilter(), QStringLiteral("user db(*.udf)"));
        QCOMPARE(dialog->defaultSuffix(), QStringLiteral("udf"));
        QCOMPARE(dialog->acceptMode(), save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
        QCOMPARE(dialog->directory().absolutePath(), QDir(h->dir.path()).absolutePath());
        const QSize screen = QGuiApplication::primaryScreen()->availableGeometry().size();
        QVERIFY(dialog->width() >= std::min(800, screen.width() * 8 / 10));
        QVERIFY(dialog->height() >= std::min(500, screen.height() * 8 / 10));
        QVERIFY(dialog->width() <= screen.width() && dialog->height() <= screen.height());
    }

    // The real dialogs: the next one opens where the last file was chosen,
    // also in the next run; a cancelled one changes nothing.
    void FileDialogOpensInTheLastFolder() {
        QVERIFY(QDir(h->dir.path()).mkpath(QStringLiteral("firmware")));
        const QString folder = h->Path(QStringLiteral("firmware"));
        const QString file = folder + QStringLiteral("/main.bin");
        QVERIFY(h->WriteFile(QStringLiteral("firmware/main.bin"), {1, 2, 3}));
        const QString state = h->Path(QStringLiteral("state/wizard.ini"));
        const FileFilter filter = FileFilterFor(0x01FE0000);
        auto openedIn = [&](CUiServices& services) {
            QString folderShown;
            WhenShown<QFileDialog>([&](QFileDialog* dialog) {
                folderShown = dialog->directory().absolutePath();
                dialog->reject();
            });
            const QString chosen =
                services.GetSaveFileName(nullptr, filter.filter, filter.defaultSuffix);
            return chosen.isEmpty() ? folderShown : QString();
        };

        CUiServices first(state);
        QVERIFY(openedIn(first) != folder);
        WhenShown<QFileDialog>([&](QFileDialog* dialog) {
            dialog->selectFile(file);
            static_cast<QDialog*>(dialog)->accept();  // as the Open button does
        });
        QCOMPARE(first.GetOpenFileName(nullptr, filter.filter, filter.defaultSuffix), file);
        QCOMPARE(openedIn(first), folder);
        QCOMPARE(first.LastFolder(), folder);

        CUiServices nextRun(state);
        QCOMPARE(openedIn(nextRun), folder);

        // A folder removed since is not offered.
        QVERIFY(QDir(folder).removeRecursively());
        CUiServices afterRemoval(state);
        QVERIFY(afterRemoval.LastFolder().isEmpty());
    }

    // The picture grows and shrinks with the window and is never cut off.
    void SidePictureScalesWithTheWindow() {
        h->Start();
        CSidePicture* picture = h->sheet->PageConnect()->Picture();
        QVERIFY(picture->IsValid());
        QVERIFY(QTest::qWaitForWindowExposed(h->sheet.get()));
        QList<QRectF> drawn;
        for (const QSize& size : {QSize(640, 440), QSize(760, 560), QSize(900, 700)}) {
            h->sheet->resize(size);
            QTRY_COMPARE(h->sheet->size(), size);
            QTest::qWait(20);  // the strip's width follows the height on the next layout pass
            const QRectF rect = picture->PictureRect();
            QVERIFY(QRectF(picture->rect()).contains(rect));
            QVERIFY(rect.width() > 0 && rect.height() > 0);
            const QSizeF natural =
                QSvgRenderer(QStringLiteral(":/upgradeui/box_cable.svg")).defaultSize();
            QVERIFY(qAbs(rect.width() / rect.height() - natural.width() / natural.height()) < 0.01);
            drawn << rect;
        }
        QVERIFY(drawn[1].height() > drawn[0].height());
        QVERIFY(drawn[2].height() > drawn[1].height());
    }
};

QTEST_MAIN(DesktopTest)
#include "desktop_test.moc"
