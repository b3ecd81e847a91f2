// quillo-install-scenes: shows one window of the application in a known state, for the
// documentation's screenshots (app/screenshots.sh). The scene's packages and card drive live in a
// temporary directory mapped as drive E; the engine does the real work.
//
// Usage: quillo-install-scenes <scene> <ready-file>
// The X window id of the scene's window is written to <ready-file> once it is painted.
#include "AppTexts.h"
#include "CDirDialog.h"
#include "CDlgProgress.h"
#include "CInstApp.h"
#include "CPageInst.h"
#include "CPageRemv.h"
#include "CSheetMain.h"
#include "Dialogs.h"

#include <corinstl.h>
#include <tpkwriter.h>

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QListWidget>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

using namespace app;

namespace {

// Builds four small packages in a temporary directory, redirects the drive map and the
// configuration there through environment variables, and opens the window named by the first
// argument. Scenes that show a single dialog leave main early; the others link the card as drive E
// and work the install and uninstall pages. A scene name that matches nothing ends as the install
// scene. AnnounceLater works on a timer, so it needs a running event loop, and it reads
// g_readyFile, which main sets before any window exists.
QString g_readyFile;
// Kept outside HoldingStatus because the count has to survive from one engine callback to the
// next.
int g_itemsBegun = 0;

// Writes the window id once the window has been painted.
void AnnounceLater(QWidget *window) {
    // The window is also the timer's context object, so the timer is dropped if the window is
    // destroyed within the 1.5 seconds and the lambda can't touch a dead pointer.
    QTimer::singleShot(1500, window, [window] {
        QFile f(g_readyFile);
        if (f.open(QIODevice::WriteOnly))
            f.write(QByteArray::number(static_cast<qulonglong>(window->winId())) + "\n");
    });
}

void Package(const QString &dir, const char *file, const char *title, const char *description,
             std::vector<std::pair<const char *, size_t>> items) {
    quillo::TpkPackage p;
    p.title = title;
    p.description = description;
    for (auto &[dest, size] : items) p.items.push_back({dest, "1.0", std::string(size, 'x'), false, ""});
    quillo::WriteTpk(QFile::encodeName(dir + "/" + file).toStdString(), p);
}

void MakePackages(const QString &dir) {
    QDir().mkpath(dir);
    Package(dir, "CHESS.TPK", "Chess", "A game of chess against the Quillo, with three levels of play.",
            {{"\\APPS\\CHESS.APP", 40000}, {"\\APPS\\CHESS.HLP", 12000}});
    Package(dir, "NOTES.TPK", "Notes Plus", "Handwritten notes with folders, search and ink colours.",
            {{"\\APPS\\NOTES.APP", 90000}});
    Package(dir, "ATLAS.TPX", "World Atlas", "Maps and facts of every country.",
            {{"\\DATA\\ATLAS.DAT", 300000}});
    Package(dir, "CALC.TPK", "Calculator", "A scientific calculator.", {{"\\APPS\\CALC.APP", 20000}});
}

// The status callback of the progress scene: forwards to the window and holds the operation
// at the last item.
void HoldingStatus(uintptr_t user) {
    auto *sheet = reinterpret_cast<CSheetMain *>(user);
    // Comes before the hold, so the window has already taken in this report when it is held.
    sheet->ProgressControl(true, true, false, 0);
    uint32_t message = 0;
    CiGetStatDetail(&message, nullptr, nullptr, nullptr, nullptr);
    // The three ticked packages have 2 + 1 + 1 = 4 items (Chess, World Atlas, Notes Plus), so the
    // fourth 3050 report belongs to the last one. A change to the packages or the ticks must
    // change this 4 as well.
    if (message == 3050 && ++g_itemsBegun == 4) {
        AnnounceLater(sheet->Progress());
        // The nested loop keeps the engine inside its callback while paints and the announcing
        // timer still run. After 60 seconds it quits and the operation goes on.
        QEventLoop hold;
        QTimer::singleShot(60000, &hold, &QEventLoop::quit);
        hold.exec();
    }
}

}  // namespace

int main(int argc, char **argv) {
    QApplication application(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: quillo-install-scenes <scene> <ready-file>\n");
        return 2;
    }
    const QString scene = QString::fromLocal8Bit(argv[1]);
    g_readyFile = QString::fromLocal8Bit(argv[2]);

    // Deleted with its contents when main returns, so it has to outlive the windows and event
    // loops below.
    QTemporaryDir root;
    const QString card = root.path() + "/card", packages = root.path() + "/packages";
    QDir().mkpath(card);
    MakePackages(packages);
    // The environment is set before CiInit and before any window, so nothing starts with the
    // user's own drives or configuration.
    qputenv("QUILLO_DRIVES", ("E=" + card).toUtf8());
    qputenv("XDG_CONFIG_HOME", (root.path() + "/config").toUtf8());
    qputenv("XDG_RUNTIME_DIR", root.path().toUtf8());

    CInstApp::SetDialogColors();

    CiInit(0, 1, nullptr, nullptr, nullptr, 0, nullptr, 0);
    auto report = [](uint32_t) { return false; };

    if (scene == "welcome" || scene == "about" || scene == "target" || scene == "connect") {
        std::unique_ptr<CAppDialog> dialog;
        if (scene == "welcome")
            dialog = std::make_unique<CDlgWelcome>();
        if (scene == "about")
            dialog = std::make_unique<CDlgAbout>();
        if (scene == "target") {
            // Held under its own type first, because Select is called on CDlgTarget before the
            // pointer moves to the base type.
            auto target = std::make_unique<CDlgTarget>(nullptr);
            target->Select(TargetKind::HandheldMain);
            dialog = std::move(target);
        }
        if (scene == "connect")
            dialog = std::make_unique<CDlgConnect>(nullptr);
        dialog->show();
        AnnounceLater(dialog.get());
        return application.exec();
    }
    if (scene == "port") {
        CDlgPort port(nullptr, report);
        char c = '2';
        int baud = 0;
        AnnounceLater(&port);
        port.Run(c, baud);
        return 0;
    }
    if (scene == "drive") {
        CDlgDrive drive(nullptr, report);
        char c = 'E';
        AnnounceLater(&drive);
        drive.Run(c);
        return 0;
    }
    if (scene == "browse") {
        // CDirDialog opens in the current directory, so this must come before its constructor.
        QDir::setCurrent(packages);
        CDirDialog dialog(Text(109), Text(108), nullptr);
        // exec blocks until the dialog closes, so the timer has to be started first.
        AnnounceLater(&dialog);
        dialog.exec();
        return 0;
    }

    // The main window on the linked card drive.
    CSheetMain sheet(QStringLiteral("quillo-install"));
    auto *inst = new CPageInst(&sheet);
    auto *remv = new CPageRemv(&sheet);
    sheet.AddPages(inst, remv);
    sheet.resize(720, 480);
    sheet.Progress()->Create();
    sheet.show();
    QDir::setCurrent(packages);
    if (!sheet.LinkTarget(false, TargetKind::CardDrive, 'E', 0, 0))
        return 1;
    sheet.ready = true;
    inst->OnSetActive();
    QListWidget *list = inst->List();
    // Ticks the row whose text equals the title exactly; a title that isn't in the list is passed
    // over silently.
    auto tick = [&](const QString &title) {
        if (auto rows = list->findItems(title, Qt::MatchExactly); !rows.isEmpty())
            rows.first()->setCheckState(Qt::Checked);
    };

    if (scene == "uninstall") {
        tick("Chess");
        tick("Notes Plus");
        tick("Calculator");
        // Installs the three ticked packages for real, so that the uninstall page has titles to
        // list.
        inst->OnInstall();
        sheet.Tabs()->setCurrentIndex(1);
        if (auto rows = remv->List()->findItems("Notes Plus", Qt::MatchExactly); !rows.isEmpty())
            rows.first()->setCheckState(Qt::Checked);
        AnnounceLater(&sheet);
        return application.exec();
    }
    if (scene == "progress") {
        // World Atlas cannot be written: a directory with something in it stands where it goes.
        QDir().mkpath(card + "/DATA/ATLAS.DAT/kept");
        tick("Chess");
        tick("World Atlas");
        tick("Notes Plus");
        // Delayed so that the operation starts from within application.exec, with the main window
        // already shown. The captures by reference hold because main's frame lasts as long as
        // exec.
        QTimer::singleShot(300, &sheet, [&] {
            sheet.ProgressControl(true, false, false, 128);
            // The sheet's address travels as the user value and HoldingStatus casts it back.
            // Registration must precede CiTrgUpdate, or the update would run without the hold.
            CiRegClbkRc(HoldingStatus, 0, 0, 1, reinterpret_cast<uintptr_t>(&sheet));
            CiTrgUpdate();
            sheet.ProgressControl(false, false, false, 0);
        });
        return application.exec();
    }
    // install: Calculator is already on the card (grey)
    tick("Calculator");
    inst->OnInstall();
    tick("Chess");
    tick("World Atlas");
    // value(0) gives null on an empty result, where indexing would go out of range.
    list->setCurrentItem(list->findItems("Chess", Qt::MatchExactly).value(0));
    AnnounceLater(&sheet);
    return application.exec();
}
