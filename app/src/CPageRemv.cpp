// Uninstall page.
#include "CPageRemv.h"

#include "AppTexts.h"
#include "CSheetMain.h"
#include "Dialogs.h"
#include "HelpWindow.h"
#include "PageCommon.h"
#include "TextFit.h"
#include "WaitCursor.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace app {
namespace {

constexpr uint32_t kRowMask = 0xFFF00000u;

// Row number kept with a package, -1 when none.
int KeptRow(uint32_t userData) { return static_cast<int>(userData >> 20) - 1; }

}  // namespace

CPageRemv::CPageRemv(CSheetMain *sheet) : sheet_(sheet) {
    setObjectName(QStringLiteral("CPageRemv"));
    auto *layout = new QVBoxLayout(this);
    auto *destRow = new QHBoxLayout;
    destRow->addWidget(new QLabel(Text(kUninstallFrom), this));
    destination_ = new QButtonGroup(this);
    const unsigned texts[3] = {kDestMain, kDestCard, kDestLocal};
    for (int i = 0; i < 3; ++i) {
        auto *radio = new DestinationRadio(Text(texts[i]), this);
        radio->setObjectName(QStringLiteral("dest%1").arg(i));
        destination_->addButton(radio, i);
        destRow->addWidget(radio);
        connect(radio, &QRadioButton::clicked, this, [this] { OnDestinationClicked(false); });
        connect(radio, &DestinationRadio::doubleClicked, this, [this] { OnDestinationClicked(true); });
    }
    destRow->addStretch();
    layout->addLayout(destRow);
    auto *titles = new QLabel(Text(kTitlesToUninstall), this);
    layout->addWidget(titles);
    list_ = new QListWidget(this);
    titles->setBuddy(list_);
    list_->setObjectName(QStringLiteral("titles"));
    layout->addWidget(list_, 1);

    auto *bottom = new QHBoxLayout;
    auto *figures = new QGridLayout;
    figures->addWidget(new QLabel(Text(kSelectedTitlesUse), this), 0, 0);
    used_ = new QLabel(this);
    used_->setObjectName(QStringLiteral("used"));
    used_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    used_->setMinimumWidth(110);
    figures->addWidget(used_, 0, 1);
    figures->addWidget(new QLabel(Text(kSpaceAvailable), this), 1, 0);
    available_ = new QLabel(this);
    available_->setObjectName(QStringLiteral("available"));
    available_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    figures->addWidget(available_, 1, 1);
    bottom->addLayout(figures);
    bottom->addStretch();
    uninstall_ = new QPushButton(Text(kUninstallButton), this);
    uninstall_->setObjectName(QStringLiteral("uninstall"));
    uninstall_->setDefault(true);
    auto *help = new QPushButton(Text(kButtonHelp), this);
    help->setObjectName(QStringLiteral("help"));
    auto *exit = new QPushButton(Text(kButtonExitAccel), this);
    exit->setObjectName(QStringLiteral("exit"));
    bottom->addWidget(uninstall_);
    bottom->addWidget(help);
    bottom->addWidget(exit);
    layout->addLayout(bottom);

    connect(uninstall_, &QPushButton::clicked, this, &CPageRemv::OnUninstall);
    connect(help, &QPushButton::clicked, this, [] { ShowHelp(HelpContext(134)); });
    connect(exit, &QPushButton::clicked, this, [this] { sheet_->EndDialog(kResultExit); });
    connect(list_, &QListWidget::itemChanged, this, [this](QListWidgetItem *item) {
        if (!filling_) OnCheckChange(item);
    });
    UpdateData();
}

QAbstractButton *CPageRemv::DestinationButton(int i) const { return destination_->button(i); }

void CPageRemv::UpdateData() {
    if (auto *b = destination_->button(destIndex)) {
        b->setChecked(true);
    } else {
        destination_->setExclusive(false);
        for (auto *button : destination_->buttons()) button->setChecked(false);
        destination_->setExclusive(true);
    }
    available_->setText(availableText);
    used_->setText(usedText);
}

void CPageRemv::OnSetActive() {
    const bool changed = destIndex != sheet_->targetKind;
    destIndex = sheet_->targetKind;
    UpdateData();
    if (!sheet_->ready) return;
    LoadInstalled(changed);
    RefreshSpace();
    UpdateUninstallButton();
}

void CPageRemv::LoadInstalled(bool reset) {
    WaitCursor wait;
    const QString marker = Text(123);
    filling_ = true;
    if (reset) list_->clear();
    const int n = list_->count();
    for (int i = 0; i < n; ++i) SetRowHandle(list_->item(i), nullptr);

    auto forInstalled = [](auto &&visit) {
        PackageHandle cursor = nullptr;
        for (;;) {
            CiPkgEnum(1, 0, 1, 1, &cursor);
            if (!cursor) break;
            uint32_t userData = 0;
            CiPkgGetData(cursor, &userData);
            visit(cursor, KeptRow(userData));
        }
    };
    forInstalled([&](PackageHandle h, int r) {
        if (r >= 0 && r < n) SetRowHandle(list_->item(r), h);
    });
    // Rows whose package is gone.
    for (int i = n - 1; i >= 0; --i) {
        if (!RowHandle(list_->item(i))) delete list_->takeItem(i);
    }
    forInstalled([&](PackageHandle h, int r) {
        if (r >= 0 && r < n) return;
        const char *title = nullptr;
        int32_t included = 0;
        CiPkgGetInfo(h, &title, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &included, nullptr);
        auto *item = new SortedRow(title ? QString::fromUtf8(title) : QString());
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        SetRowHandle(item, h);
        SetRowState(item, included ? 0 : 1);
        list_->addItem(item);
    });

    for (int i = 0; i < list_->count(); ++i) {
        QListWidgetItem *item = list_->item(i);
        int32_t partial = 0;
        CiPkgGetInfo(RowHandle(item), nullptr, nullptr, nullptr, nullptr, &partial, nullptr, nullptr, nullptr,
                     nullptr);
        QString text = item->text();
        if (partial && !text.endsWith(marker))
            text += marker;
        else if (!partial && text.size() > marker.size() && text.endsWith(marker))
            text.chop(marker.size());
        if (text != item->text()) {
            // A replaced row loses its tick.
            item->setText(text);
            SetRowState(item, 0);
        }
    }
    list_->sortItems();
    for (int i = 0; i < list_->count(); ++i) {
        const PackageHandle h = RowHandle(list_->item(i));
        uint32_t userData = 0;
        CiPkgGetData(h, &userData);
        CiPkgSetData(h, (userData & ~kRowMask) | (static_cast<uint32_t>(i + 1) << 20));
    }
    filling_ = false;
}

void CPageRemv::OnCheckChange(QListWidgetItem *item) {
    if (!item) return;
    {
        WaitCursor wait;
        CiPkgInclude(RowHandle(item), RowState(item) == 0 ? 1 : 0);
    }
    RefreshSpace();
    UpdateUninstallButton();
}

void CPageRemv::RefreshSpace() {
    CiResult r;
    int32_t required = 0;
    {
        WaitCursor wait;
        PackageHandle cursor = nullptr;
        for (;;) {
            CiPkgEnum(0, 1, 1, 0, &cursor);
            if (!cursor) break;
            CiPkgInclude(cursor, 0);
        }
        for (int i = list_->count() - 1; i >= 0; --i)
            CiPkgInclude(RowHandle(list_->item(i)), RowState(list_->item(i)) == 0 ? 1 : 0);
        uint32_t freeNow = sheet_->freeBytes;
        r = CiTrgGetInfo(nullptr, sheet_->freeKnown ? nullptr : &freeNow, nullptr, &required);
        if (r == kAborted) {
            sheet_->ShowMessage(Text(125), QMessageBox::Ok);
        } else if (r != 0) {
            sheet_->ReportResult(r);
        } else {
            sheet_->freeBytes = freeNow;
            sheet_->freeKnown = true;
        }
    }
    if (!CheckConnection(r)) return;
    availableText = SpaceText(sheet_->freeBytes / 1024);
    usedText = SpaceText(-(required / 1024));
    UpdateData();
}

void CPageRemv::UpdateUninstallButton() {
    bool any = false;
    for (int i = 0; i < list_->count() && !any; ++i) any = RowState(list_->item(i)) != 0;
    uninstall_->setEnabled(any);
}

void CPageRemv::OnUninstall() {
    sheet_->ProgressControl(true, false, false, 129);
    CiResult r;
    {
        WaitCursor wait;
        r = CiTrgUpdate();
    }
    if (r == kAborted)
        sheet_->ShowMessage(Text(125), QMessageBox::Ok);
    else if (r != 0)
        sheet_->ReportResult(r);
    sheet_->ProgressControl(false, false, false, 0);
    if (!CheckConnection(r)) return;
    sheet_->freeKnown = false;
    LoadInstalled(true);
    RefreshSpace();
    UpdateUninstallButton();
    UpdateData();
}

bool CPageRemv::CheckConnection(CiResult result) {
    if (result != kConnectionLost && result != kDriveNotAvailable) return true;
    if (sheet_->RunSetup(true, true)) {
        destIndex = sheet_->targetKind;
        LoadInstalled(true);
        RefreshSpace();
        UpdateUninstallButton();
    } else {
        sheet_->EndDialog(kResultExit);
    }
    return false;
}

void CPageRemv::OnDestinationClicked(bool doubleClick) {
    const int before = destIndex;
    destIndex = destination_->checkedId();
    if (!doubleClick && destIndex == before) return;
    bool exit = false;
    sheet_->SelectTarget(destIndex, doubleClick, &exit);
    if (exit) {
        sheet_->EndDialog(kResultExit);
        return;
    }
    destIndex = sheet_->targetKind;
    LoadInstalled(true);
    RefreshSpace();
    UpdateUninstallButton();
    UpdateData();
}

}  // namespace app
