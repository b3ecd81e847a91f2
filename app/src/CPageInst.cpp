// Install page.
#include "CPageInst.h"

#include "AppTexts.h"
#include "CDirDialog.h"
#include "CSheetMain.h"
#include "Dialogs.h"
#include "EngineDetail.h"
#include "HelpWindow.h"
#include "OpenPaths.h"
#include "PageCommon.h"
#include "TextFit.h"
#include "WaitCursor.h"
#include "conflict_rules.h"

#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace app {
namespace {

// Whether a package is installed completely on the target (grey when not selected).
bool InstalledComplete(PackageHandle h) {
    // Both start at 0, so a package the engine reports nothing about counts as not installed. One
    // with onTarget 1 and partial 1 is not complete either.
    int32_t onTarget = 0, partial = 0;
    CiPkgGetInfo(h, nullptr, nullptr, nullptr, &onTarget, &partial, nullptr, nullptr, nullptr, nullptr);
    return onTarget == 1 && partial == 0;
}

// The file name a row's package was linked from.
constexpr int kFileRole = Qt::UserRole + 1;

// The local files and folders of a drag.
QStringList LocalPaths(const QMimeData *data) {
    // Remote URLs are dropped, so a drag of web links alone gives an empty list, like a drag
    // without URLs.
    QStringList paths;
    if (!data || !data->hasUrls())
        return paths;
    for (const QUrl &url : data->urls())
        if (url.isLocalFile())
            paths << url.toLocalFile();
    return paths;
}

QString Title(PackageHandle h) {
    const char *title = nullptr;
    CiPkgGetInfo(h, &title, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    return FromEngine(title);
}

}  // namespace

CPageInst::CPageInst(CSheetMain *sheet) : CPageBase(sheet, 124) {
    setObjectName(QStringLiteral("CPageInst"));
    setAcceptDrops(true);
    destIndex = sheet->targetKind;

    auto *layout = new QVBoxLayout(this);
    auto *sourceRow = new QHBoxLayout;
    sourceRow->addWidget(new QLabel(Text(kSourceDirectory), this));
    source_ = new PathLabel(this);
    source_->setObjectName(QStringLiteral("source"));
    source_->setTextFormat(Qt::PlainText);
    source_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    source_->setMinimumWidth(300);
    // With Ignored the label's text has no say in the width, so a long path cannot widen the
    // window; the minimum of 300 still holds.
    source_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    sourceRow->addWidget(source_, 1);
    browse_ = new QPushButton(Text(kBrowse), this);
    browse_->setObjectName(QStringLiteral("browse"));
    sourceRow->addWidget(browse_);
    layout->addLayout(sourceRow);

    layout->addLayout(DestinationRow(kInstallTo));

    auto *middle = new QHBoxLayout;
    auto *listBox = new QVBoxLayout;
    auto *titles = new QLabel(Text(kTitlesToInstall), this);
    listBox->addWidget(titles);
    list_ = new QListWidget(this);
    titles->setBuddy(list_);
    list_->setObjectName(QStringLiteral("titles"));
    list_->setSortingEnabled(true);
    UseGreyTick(list_);
    listBox->addWidget(list_);
    middle->addLayout(listBox, 3);
    auto *descBox = new QGroupBox(Text(kDescriptionBox), this);
    auto *descLayout = new QVBoxLayout(descBox);
    description_ = new QLabel(descBox);
    description_->setObjectName(QStringLiteral("description"));
    // Titles, descriptions and paths come from outside (package files, cards): never markup.
    description_->setTextFormat(Qt::PlainText);
    description_->setWordWrap(true);
    description_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    descLayout->addWidget(description_);
    middle->addWidget(descBox, 2);
    layout->addLayout(middle, 1);

    auto *bottom = new QHBoxLayout;
    install_ = BottomRow(bottom, kSpaceRequired, "required", &required_, kInstallButton, "install", 133);
    layout->addLayout(bottom);

    connect(browse_, &QPushButton::clicked, this, &CPageInst::OnBrowse);
    connect(install_, &QPushButton::clicked, this, &CPageInst::OnInstall);
    // itemChanged also fires when code changes a row's text or state. filling_ marks those
    // changes; without the test, a refresh would run OnCheckChange and flip the user's ticks.
    connect(list_, &QListWidget::itemChanged, this, [this](QListWidgetItem *item) {
        if (!filling_)
            OnCheckChange(item);
    });
    connect(list_, &QListWidget::currentItemChanged, this, &CPageInst::OnSelectionChange);
    UpdateData();
}

// Data goes one way, from the string fields to the labels. A caller sets the field first and then
// calls this; text written to a label alone would be lost at the next call.
void CPageInst::UpdateData() {
    ShowDestination();
    // The label shortens the path to its width, and shows it whole again as it grows.
    source_->SetPath(sourceText);
    available_->setText(availableText);
    required_->setText(requiredText);
    description_->setText(descriptionText);
}

void CPageInst::Reload() {
    RefreshChecks(false);
    RefreshSpace();
}

void CPageInst::OnSetActive() {
    // Adding the first tab already leads here, before the engine session and the link exist.
    // OnInitDialog sets ready and then activates the page again.
    if (!sheet_->ready)
        return;
    destIndex = sheet_->targetKind;
    // An empty sourceText means that no folder has been scanned yet. Later activations keep the
    // rows and their ticks and only look again at what the target holds.
    if (sourceText.isEmpty())
        LoadPackages();
    RefreshChecks(false);
    RefreshSpace();
    UpdateData();
}

// Scans the current directory of the process, not srcDir, which it overwrites. Callers therefore
// change the directory first. The old packages are unlinked before the new ones are linked, and
// the rows hold handles, so the list has to be rebuilt in the same call.
void CPageInst::LoadPackages() {
    WaitCursor wait;
    // The whole path, as long as Linux allows; only the label shortens it.
    srcDir = QDir::currentPath();
    sourceText = srcDir;
    UpdateData();

    // Linked packages are replaced: exclude the included ones, then unlink them all.
    PackageHandle cursor = nullptr;
    // The cursor is null to start the walk and null again when it ends. The flags pick the linked
    // packages that are included, as opposed to the installed ones that CPageRemv walks.
    for (;;) {
        CiPkgEnum(0, 1, 1, 0, &cursor);
        if (!cursor)
            break;
        CiPkgInclude(cursor, 0);
    }
    CiPkgUnlink(nullptr);

    // Stays set until the rows are complete: the text and state changes below raise itemChanged,
    // which would otherwise be taken for clicks.
    filling_ = true;
    list_->clear();
    // A damaged file is left out and the scan goes on: which packages show never depends on the
    // order of the files. One message names every file that was left out.
    QStringList rejected;
    const QDir dir(QDir::currentPath());
    // Each pattern is sorted by itself, so the link order is fixed but not purely alphabetical:
    // b.tpk is linked before a.tpx. The patterns ignore case, so A.TPK is found too.
    for (const char *pattern : {"*.tpk", "*.tpx"}) {
        QStringList files = dir.entryList({QString::fromLatin1(pattern)},
                                          QDir::Files | QDir::Readable | QDir::Hidden, QDir::Unsorted);
        files.sort();
        for (const QString &file : files) {
            PackageHandle handle = nullptr;
            const QByteArray name = QFile::encodeName(file);
            const CiResult r = CiPkgLink(name.constData(), &handle);
            if (r != 0 || !handle) {
                rejected << RejectedPackageText(ResultMessageText(RootErrorDetail(), sheet_->targetKind),
                                                file);
                continue;
            }
            auto *item = new SortedRow(Title(handle));
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
            SetRowState(item, 0);
            SetRowHandle(item, handle);
            // Kept apart from the row's text, which is a title and may be rewritten below to tell
            // equal titles apart. OpenPackages finds its rows by this name.
            item->setData(kFileRole, file);
            list_->addItem(item);
        }
    }
    // The list sorts itself as a text changes: the rows are taken first.
    const QStringList titles = DistinctRowTitles(list_);
    QList<QListWidgetItem *> rows;
    for (int i = 0; i < list_->count(); ++i) rows << list_->item(i);
    for (qsizetype i = 0; i < rows.size(); ++i) rows[i]->setText(titles[i]);
    if (!rejected.isEmpty())
        sheet_->ShowMessage(rejected.join(u'\n'), QMessageBox::Ok);
    for (int i = 0; i < list_->count(); ++i) {
        // Bit 0 of userData records the user's tick and starts cleared, in step with the unticked
        // rows. The other bits are kept: 0x00300001 becomes 0x00300000.
        const PackageHandle h = RowHandle(list_->item(i));
        uint32_t userData = 0;
        CiPkgGetData(h, &userData);
        CiPkgSetData(h, userData & ~1u);
    }
    filling_ = false;
    RefreshChecks(false);
}

// Row states are 0 for clear, 1 for ticked and 2 for grey. A ticked row stays ticked unless reset
// is set and its package is now complete on the target; the other rows are worked out afresh as 2
// or 0. After an install, reset thus turns finished packages grey, while one that is still
// incomplete keeps its tick.
void CPageInst::RefreshChecks(bool reset) {
    filling_ = true;
    for (int i = list_->count() - 1; i >= 0; --i) {
        QListWidgetItem *item = list_->item(i);
        const PackageHandle h = RowHandle(item);
        const bool complete = InstalledComplete(h);
        if (RowState(item) == 1) {
            if (reset && complete) {
                // The bit has to go together with the tick. Left at 1, the next click on the grey
                // row would be read as taking a tick away, and the row would stay grey.
                uint32_t userData = 0;
                CiPkgGetData(h, &userData);
                CiPkgSetData(h, userData & ~1u);
                SetRowState(item, 2);
            }
        } else {
            SetRowState(item, complete ? 2 : 0);
        }
    }
    filling_ = false;
    UpdateInstallButton();
}

// Decides by bit 0 of userData and not by the state the click gave the check box, since a box with
// three states would not step the way the page wants. For a complete package, userData 0 becomes 1
// and the row is ticked; the next click brings 0 and the row turns grey again, not clear.
void CPageInst::OnCheckChange(QListWidgetItem *item) {
    if (!item)
        return;
    const PackageHandle h = RowHandle(item);
    uint32_t userData = 0;
    CiPkgGetData(h, &userData);
    const bool complete = InstalledComplete(h);
    // SetRowState raises itemChanged again. Without the flag this method would call itself and
    // undo the toggle.
    filling_ = true;
    if (userData & 1u) {
        userData &= ~1u;
        SetRowState(item, complete ? 2 : 0);
    } else {
        userData |= 1u;
        SetRowState(item, 1);
    }
    filling_ = false;
    CiPkgSetData(h, userData);
    // Only a ticked row is included: a grey one is already on the target and must not be installed
    // again unasked.
    CiPkgInclude(h, RowState(item) == 1 ? 1 : 0);
    RefreshSpace();
    UpdateInstallButton();
}

void CPageInst::IncludeRows() {
    // First the installed packages that are excluded are included again, since the Uninstall page
    // marks removals by excluding them. Without this step, ticks made there would count in this
    // page's figures.
    PackageHandle cursor = nullptr;
    for (;;) {
        CiPkgEnum(1, 0, 0, 1, &cursor);
        if (!cursor)
            break;
        CiPkgInclude(cursor, 1);
    }
    for (int i = list_->count() - 1; i >= 0; --i)
        CiPkgInclude(RowHandle(list_->item(i)), RowState(list_->item(i)) == 1 ? 1 : 0);
}

void CPageInst::ShowSpace(int32_t required) {
    // Bytes become units of 1024, rounded towards zero: 1536 gives 1. The text must be set before
    // UpdateInstallButton, which reads the number back from it.
    requiredText = SpaceText(required / 1024);
    UpdateData();
    UpdateInstallButton();
}

// Install needs a ticked row and enough room. Both figures are in units of 1024 bytes, and an
// exact fit is enough: 512 needed with 524288 bytes free gives 512 <= 512. A new need must be in
// requiredText before the call.
void CPageInst::UpdateInstallButton() {
    bool anySelected = false;
    for (int i = 0; i < list_->count() && !anySelected; ++i) anySelected = RowState(list_->item(i)) == 1;
    // Against the engine's own figure, which is what the update checks.
    install_->setEnabled(anySelected &&
                         LeadingNumber(requiredText) <= static_cast<qint64>(sheet_->freeBytes / 1024));
}

void CPageInst::OnInstall() {
    // These two hold the position of the conflict walk between calls, so they live outside the
    // loop. The walk ends when linkedPkg comes back null, and only then does the update start.
    PackageHandle linkedPkg = nullptr, installedPkg = nullptr;
    for (;;) {
        int32_t kind = 0;
        const CiResult r = CiTrgChkUpdate(&linkedPkg, &installedPkg, &kind);
        if (r != 0) {
            sheet_->ReportResult(r);
            return;
        }
        if (!linkedPkg)
            break;
        // A kind without a rule needs no question; the walk goes on from the same position.
        const quillo::ConflictRule *rule = quillo::FindConflictRule(kind);
        if (!rule)
            continue;
        const auto buttons = rule->okCancel ? QMessageBox::Ok | QMessageBox::Cancel
                                            : QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
        const auto byDefault = rule->okCancel                                  ? QMessageBox::Ok
                               : rule->byDefault == quillo::ConflictReply::Yes ? QMessageBox::Yes
                                                                               : QMessageBox::No;
        const auto answer = sheet_->ShowMessage(FormatText(Text(rule->appText), {Title(linkedPkg)}), buttons,
                                                byDefault, QMessageBox::Question, HelpContext(133));
        // OK counts as Yes. An answer other than Yes, OK or No becomes Cancel, which gives up the
        // whole install and not just this conflict.
        const quillo::ConflictReply reply = answer == QMessageBox::Yes || answer == QMessageBox::Ok
                                                ? quillo::ConflictReply::Yes
                                            : answer == QMessageBox::No ? quillo::ConflictReply::No
                                                                        : quillo::ConflictReply::Cancel;
        if (reply == quillo::ConflictReply::Cancel)
            return;
        CiResult excluded = 0;
        // The rule and the reply together name the side to leave out. None changes nothing, and
        // the walk continues with both packages as they are.
        switch (quillo::ExcludedBy(*rule, reply)) {
            case quillo::ConflictExclude::Installed:
                excluded = CiPkgInclude(installedPkg, 0);
                break;
            case quillo::ConflictExclude::Linked:
                excluded = CiPkgInclude(linkedPkg, 0);
                installedPkg = nullptr;  // the walk moves on to the next linked package
                break;
            case quillo::ConflictExclude::None:
                break;
        }
        if (excluded != 0) {
            sheet_->ReportResult(excluded);
            return;
        }
    }
    // The packages are linked by names relative to the source directory.
    QDir::setCurrent(srcDir);
    const CiResult r = RunUpdate(128, 124);
    if (!CheckConnection(r))
        return;
    // The update has changed the target's free space, so the sheet's figure is marked stale before
    // RefreshSpace runs.
    sheet_->freeKnown = false;
    RefreshChecks(true);
    RefreshSpace();
}

void CPageInst::OnBrowse() {
    if (!srcDir.isEmpty())
        QDir::setCurrent(srcDir);
    CDirDialog dialog(Text(109), Text(108), this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    // srcDir is read back from the process and not taken from the dialog. If the change fails, the
    // page then shows and scans the directory still in force, so the path and the list agree.
    QDir::setCurrent(dialog.Directory());
    srcDir = QDir::currentPath();
    LoadPackages();
    RefreshSpace();
    UpdateData();
}

void CPageInst::OnSelectionChange() {
    QListWidgetItem *item = list_->currentItem();
    // Cleared first, so that no description is left behind when the list is emptied and there is
    // no current row.
    descriptionText.clear();
    if (item) {
        const char *description = nullptr;
        CiPkgGetInfo(RowHandle(item), nullptr, &description, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr);
        descriptionText = FromEngine(description);
    }
    description_->setText(descriptionText);
}

}  // namespace app

namespace app {

void CPageInst::OpenPackages(const QStringList &paths) {
    const QString folder = PackageFolder(paths);
    if (folder.isEmpty())
        return;
    // The folder is scanned again only if it is another one or nothing was scanned yet. Packages
    // dropped from the folder already shown therefore keep the ticks made so far. The canonical
    // path is compared, so reaching the same folder through a symbolic link does not count as a
    // change.
    if (folder != QFileInfo(srcDir).canonicalFilePath() || sourceText.isEmpty()) {
        if (!QDir::setCurrent(folder))
            return;
        srcDir = QDir::currentPath();
        LoadPackages();
    }
    const QStringList files = PackageFilesIn(paths, folder);
    for (int i = 0; i < list_->count(); ++i) {
        // filling_ is false here, so setCheckState leads to OnCheckChange. That method toggles,
        // which is why rows already ticked are passed over.
        QListWidgetItem *item = list_->item(i);
        // A tick from the user's side: OnCheckChange includes the package.
        if (files.contains(item->data(kFileRole).toString()) && RowState(item) != 1)
            item->setCheckState(Qt::Checked);
    }
    RefreshSpace();
    UpdateData();
}

void CPageInst::dragEnterEvent(QDragEnterEvent *event) {
    // Enter, move and drop use the same test, so a drag that is accepted over the page is also one
    // that dropEvent can open.
    if (!PackageFolder(LocalPaths(event->mimeData())).isEmpty())
        event->acceptProposedAction();
}

void CPageInst::dragMoveEvent(QDragMoveEvent *event) {
    if (!PackageFolder(LocalPaths(event->mimeData())).isEmpty())
        event->acceptProposedAction();
}

void CPageInst::dropEvent(QDropEvent *event) {
    const QStringList paths = LocalPaths(event->mimeData());
    if (PackageFolder(paths).isEmpty())
        return;
    event->acceptProposedAction();
    OpenPackages(paths);
}

}  // namespace app
