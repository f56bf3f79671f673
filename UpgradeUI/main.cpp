// stbupgrade-wizard: the desktop wizard.
#include <QApplication>
#include <QCommandLineParser>
#include <QFileInfo>

#include "Settings.h"
#include "Upgrade.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    SetApplicationIdentity();

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Writes firmware into a set-top box over a serial line, or reads its "
                       "flash back into files."));
    parser.addHelpOption();
    parser.addVersionOption();
    QCommandLineOption config(QStringLiteral("config"),
                              QStringLiteral("Settings file to use instead of Upgrade.ini."),
                              QStringLiteral("FILE"));
    parser.addOption(config);
    // process() handles --help and --version itself by printing and exiting, so the lines below
    // run only for a real start.
    parser.process(app);
    if (parser.isSet(config))
        SetSettingsPath(QFileInfo(parser.value(config)).absoluteFilePath().toStdString());

    CUpgradeApp upgrade;
    upgrade.InitInstance();
    return 0;
}
