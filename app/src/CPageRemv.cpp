// Uninstall page.
#include "CPageRemv.h"

#include "AppTexts.h"
#include "CSheetMain.h"
#include "EngineDetail.h"
#include "PageCommon.h"
#include "TextFit.h"
#include "WaitCursor.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace app {
namespace {

// The top twelve bits hold the row number plus 1, so 0 can mean none. The lower twenty belong to
// others, among them bit 0, the Install page's tick.
constexpr uint32_t kRowMask = 0xFFF00000u;

// Row number kept with a package, -1 when none.
int KeptRow(uint32_t userData) {
    // 0x00300000 gives 3 - 1 = row 2, and userData without a number gives -1.
    return static_cast<int>(userData >> 20) - 1;
}

}  // namespace

CPageRemv::CPageRemv(CSheetMain *sheet) : CPageBase(sheet, 125) {
    setObjectName(QStringLiteral("CPageRemv"));
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(DestinationRow(kUninstallFrom));
    auto *titles = new QLabel(Text(kTitlesToUninstall), this);
    layout->addWidget(titles);
    list_ = new QListWidget(this);
    titles->setBuddy(list_);
    list_->setObjectName(QStringLiteral("titles"));
    UseGreyTick(list_);
    layout->addWidget(list_, 1);

    auto *bottom = new QHBoxLayout;
    uninstall_ = BottomRow(bottom, kSelectedTitlesUse, "used", &used_, kUninstallButton, "uninstall", 134);
    layout->addLayout(bottom);

    connect(uninstall_, &QPushButton::clicked, this, &CPageRemv::OnUninstall);
    connect(list_, &QListWidget::itemChanged, this, [this](QListWidgetItem *item) {
        if (!filling_)
            OnCheckChange(item);
    });
    UpdateData();
}

void CPageRemv::UpdateData() {
    ShowDestination();
    available_->setText(availableText);
    used_->setText(usedText);
}

void CPageRemv::Reload() {
    LoadInstalled(true);
    RefreshSpace();
    UpdateUninstallButton();
}

void CPageRemv::OnSetActive() {
    // Compared before destIndex is overwritten. Another kind of target empties the list, so ticks
    // made for the old target are not carried over to the new one.
    const bool changed = destIndex != sheet_->targetKind;
    destIndex = sheet_->targetKind;
    UpdateData();
    if (!sheet_->ready)
        return;
    LoadInstalled(changed);
    RefreshSpace();
    UpdateUninstallButton();
}

void CPageRemv::LoadInstalled(bool reset) {
    WaitCursor wait;
    const QString marker = Text(123);
    filling_ = true;
    if (reset)
        list_->clear();
    const int n = list_->count();
    // With the handles cleared, a row that no package claims in the next pass is known to be gone.
    // After a reset n is 0, so kept row numbers match nothing and each package gets a new row.
    for (int i = 0; i < n; ++i) SetRowHandle(list_->item(i), nullptr);

    auto forInstalled = [](auto &&visit) {
        PackageHandle cursor = nullptr;
        for (;;) {
            CiPkgEnum(1, 0, 1, 1, &cursor);
            if (!cursor)
                break;
            uint32_t userData = 0;
            CiPkgGetData(cursor, &userData);
            visit(cursor, KeptRow(userData));
        }
    };
    forInstalled([&](PackageHandle h, int r) {
        if (r >= 0 && r < n)
            SetRowHandle(list_->item(r), h);
    });
    // Rows whose package is gone.
    for (int i = n - 1; i >= 0; --i) {
        if (!RowHandle(list_->item(i)))
            delete list_->takeItem(i);
    }
    // Uses the old count n, not the present one: a number from 0 to n - 1 means the first pass
    // already gave the package its row. The others are added.
    forInstalled([&](PackageHandle h, int r) {
        if (r >= 0 && r < n)
            return;
        const char *title = nullptr;
        int32_t included = 0;
        CiPkgGetInfo(h, &title, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &included, nullptr);
        auto *item = new SortedRow(FromEngine(title));
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        SetRowHandle(item, h);
        // The sense is the reverse of the Install page: included means the package stays, so an
        // excluded one comes up ticked.
        SetRowState(item, included ? 0 : 1);
        list_->addItem(item);
    });

    // Titles that repeat carry their version in brackets; partial ones the marker.
    const QStringList titles = DistinctRowTitles(list_);
    QList<QListWidgetItem *> rows;
    for (int i = 0; i < list_->count(); ++i) rows << list_->item(i);
    for (qsizetype i = 0; i < rows.size(); ++i) {
        QListWidgetItem *item = rows[i];
        int32_t partial = 0;
        CiPkgGetInfo(RowHandle(item), nullptr, nullptr, nullptr, nullptr, &partial, nullptr, nullptr, nullptr,
                     nullptr);
        const QString text = titles[i] + (partial ? marker : QString());
        if (text != item->text()) {
            // A replaced row loses its tick.
            item->setText(text);
            SetRowState(item, 0);
        }
    }
    // Sorted only when the texts are final, and numbered only after sorting. A number written
    // earlier would point to the wrong row at the next load.
    list_->sortItems();
    for (int i = 0; i < list_->count(); ++i) {
        const PackageHandle h = RowHandle(list_->item(i));
        uint32_t userData = 0;
        CiPkgGetData(h, &userData);
        // Row 2 is stored as 3 << 20 = 0x00300000, with the lower bits unchanged.
        CiPkgSetData(h, (userData & ~kRowMask) | (static_cast<uint32_t>(i + 1) << 20));
    }
    filling_ = false;
}

void CPageRemv::OnCheckChange(QListWidgetItem *item) {
    if (!item)
        return;
    {
        WaitCursor wait;
        // Ticking a row excludes its package, which marks it for removal; clearing the tick
        // includes it again.
        CiPkgInclude(RowHandle(item), RowState(item) == 0 ? 1 : 0);
    }
    RefreshSpace();
    UpdateUninstallButton();
}

void CPageRemv::IncludeRows() {
    // Linked packages that the Install page included are excluded first, so that this page's space
    // figure and update cover removals only.
    PackageHandle cursor = nullptr;
    for (;;) {
        CiPkgEnum(0, 1, 1, 0, &cursor);
        if (!cursor)
            break;
        CiPkgInclude(cursor, 0);
    }
    for (int i = list_->count() - 1; i >= 0; --i)
        CiPkgInclude(RowHandle(list_->item(i)), RowState(list_->item(i)) == 0 ? 1 : 0);
}

void CPageRemv::ShowSpace(int32_t required) {
    // Removing gives space back, so the engine's need is negative here: -2048 becomes -2 and is
    // shown as 2.
    usedText = SpaceText(-(required / 1024));
    UpdateData();
}

void CPageRemv::UpdateUninstallButton() {
    bool any = false;
    for (int i = 0; i < list_->count() && !any; ++i) any = RowState(list_->item(i)) != 0;
    uninstall_->setEnabled(any);
}

void CPageRemv::OnUninstall() {
    const CiResult r = RunUpdate(129, 125);
    if (!CheckConnection(r))
        return;
    sheet_->freeKnown = false;
    // Rebuilt from nothing, because the update may have removed packages or left them partial.
    LoadInstalled(true);
    RefreshSpace();
    UpdateUninstallButton();
    UpdateData();
}

}  // namespace app
