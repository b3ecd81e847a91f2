// Start-up and shut-down order of the application.
#include "CInstApp.h"

#include "CPageInst.h"
#include "CPageRemv.h"
#include "CSheetMain.h"
#include "Dialogs.h"
#include "OpenPaths.h"
#include "SingleInstance.h"
#include "Termination.h"
#include "WaitCursor.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QPalette>
#include <QTimer>

#include <memory>

namespace app {

CInstApp::CInstApp(const QString &appName, const QStringList &open)
    : appName_(appName), settingsPath_(SettingsPath(appName)) {
    // Made absolute now because InitInstance changes the current directory later on, and a running
    // copy that is handed the list has a current directory of its own.
    for (const QString &path : open) open_ << QFileInfo(path).absoluteFilePath();
}

void CInstApp::SetDialogColors() {
    QPalette palette = QApplication::palette();
    palette.setColor(QPalette::Window, QColor(0xC0, 0xC0, 0xC0));
    palette.setColor(QPalette::Active, QPalette::WindowText, Qt::black);
    palette.setColor(QPalette::Inactive, QPalette::WindowText, Qt::black);
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x80, 0x80, 0x80));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(0x80, 0x80, 0x80));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x80, 0x80, 0x80));
    QApplication::setPalette(palette);
}

int CInstApp::InitInstance() {
    // One copy only, decided before the welcome dialog: a copy that already runs is raised (and
    // given the files) instead.
    SingleInstance marker(appName_);
    if (!marker.Claim()) {
        SingleInstance::HandOver(appName_, open_);
        return 0;
    }

    auto welcome = std::make_unique<CDlgWelcome>();
    // Locals are destroyed in reverse order, so on the early return after the welcome dialog the
    // pages go before the sheet they were built with.
    auto sheet = std::make_unique<CSheetMain>(appName_);
    // The pages belong to the sheet once they are added to it.
    auto instOwner = std::make_unique<CPageInst>(sheet.get());
    auto remvOwner = std::make_unique<CPageRemv>(sheet.get());
    CPageInst *inst = instOwner.get();
    sheet->ListenTo(&marker);
    Termination termination(sheet.get());

    SetDialogColors();

    if (welcome->exec() != kResultOk)
        return termination.Signal() ? 128 + termination.Signal() : 0;

    {
        WaitCursor wait;
        LoadSettings(settingsPath_, *sheet);
        const QString folder = PackageFolder(open_);
        if (!folder.isEmpty() && folder != sheet->workDir) {
            sheet->workDir = folder;
            sheet->settingsDirty = true;
        }
        // If the folder cannot be entered, workDir is emptied and the process stays where it was;
        // the Install page then lists that directory.
        if (!QDir::setCurrent(sheet->workDir)) {
            sheet->workDir.clear();
            sheet->settingsDirty = true;
        }
        inst->srcDir = sheet->workDir;
        sheet->AddPages(instOwner.release(), remvOwner.release());
    }
    // The sheet is not ready yet, so this only queues the paths; OnInitDialog opens them once a
    // target is linked.
    if (!open_.isEmpty())
        sheet->OpenPaths(open_);

    // The zero timer fires inside the event loop of exec(), so OnInitDialog can end the dialog
    // when start-up fails. Called before exec(), its EndDialog would have no running loop to end.
    QTimer::singleShot(0, sheet.get(), &CSheetMain::OnInitDialog);
    sheet->exec();

    {
        WaitCursor wait;
        // Browsing and dropped packages change only the page's srcDir, so it is copied back here
        // to become the next run's folder.
        if (inst->srcDir != sheet->workDir) {
            sheet->workDir = inst->srcDir;
            sheet->settingsDirty = true;
        }
        SaveSettings(settingsPath_, *sheet, false);
    }
    // Ended by a signal: the shell's code for it.
    return termination.Signal() ? 128 + termination.Signal() : 0;
}

}  // namespace app
