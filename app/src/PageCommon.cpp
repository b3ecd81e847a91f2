// Check list rows, destination radios and the common part of the pages.
#include "PageCommon.h"

#include "AppTexts.h"
#include "CSheetMain.h"
#include "DeviceMaps.h"
#include "Dialogs.h"
#include "EngineDetail.h"
#include "HelpWindow.h"
#include "TextFit.h"
#include "WaitCursor.h"

#include <QApplication>
#include <QButtonGroup>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyleOptionViewItem>

namespace app {

// Links the check list rows, destination radios and space figures of a page with the sheet, which
// holds the target, and the engine, which plans and installs. DestinationRow and BottomRow create
// the controls first, and DestinationButton and ShowDestination depend on them. A click runs
// through OnDestinationClicked to the sheet, and the target the sheet settled on is read back
// before the page reloads. RefreshSpace has the page set its include flags, asks the engine
// through QuerySpace, and shows the figures unless CheckConnection finds the target lost.
int RowState(const QListWidgetItem *item) {
    switch (item->checkState()) {
        case Qt::Checked:
            return 1;
        case Qt::PartiallyChecked:
            return 2;
        default:
            return 0;
    }
}

void SetRowState(QListWidgetItem *item, int state) {
    item->setCheckState(state == 1 ? Qt::Checked : state == 2 ? Qt::PartiallyChecked : Qt::Unchecked);
}

PackageHandle RowHandle(const QListWidgetItem *item) {
    // The handle travels as an integer in the row's user data; a row that was never given one
    // yields null.
    return reinterpret_cast<PackageHandle>(item->data(Qt::UserRole).value<quintptr>());
}

void SetRowHandle(QListWidgetItem *item, PackageHandle handle) {
    item->setData(Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(handle)));
}

namespace {

class GreyTickStyle : public QProxyStyle {
  public:
    // The base style is created anew from its name, because QProxyStyle takes ownership of a style
    // object passed to it and the application's own style must stay with the application.
    GreyTickStyle() : QProxyStyle(QApplication::style()->name()) {}

    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget) const override {
        if (element == PE_IndicatorItemViewItemCheck && (option->state & State_NoChange)) {
            // The tick of a checked box, in the colours of a disabled one.
            QStyleOptionViewItem grey;
            // A view item option is copied whole, so its view fields survive; for another option
            // only the QStyleOption part can be copied.
            if (auto *item = qstyleoption_cast<const QStyleOptionViewItem *>(option))
                grey = *item;
            else
                grey.QStyleOption::operator=(*option);
            // State_On replaces State_NoChange so that the base style draws a tick, and
            // State_Enabled goes so that the state agrees with the disabled palette group.
            grey.state = (option->state & ~(State_NoChange | State_Enabled)) | State_On;
            grey.palette.setCurrentColorGroup(QPalette::Disabled);
            QProxyStyle::drawPrimitive(element, &grey, painter, widget);
            return;
        }
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }
};

}  // namespace

QStringList DistinctRowTitles(const QListWidget *list) {
    QList<QPair<QString, QString>> packages;
    for (int i = 0; i < list->count(); ++i) {
        const PackageHandle h = RowHandle(list->item(i));
        const char *title = nullptr;
        CiPkgGetInfo(h, &title, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        packages.append({FromEngine(title), PackageVersion(h)});
    }
    return DistinctTitles(packages);
}

void UseGreyTick(QListWidget *list) {
    auto *style = new GreyTickStyle;
    // QWidget::setStyle does not take ownership, so the list is made the parent and the style is
    // deleted with it.
    style->setParent(list);
    list->setStyle(style);
}

void DestinationRadio::mouseDoubleClickEvent(QMouseEvent *event) {
    QRadioButton::mouseDoubleClickEvent(event);
    // Qt handles the second press as an ordinary press, so a plain click comes before this signal
    // and another may follow on release; OnDestinationClicked drops plain clicks that leave the
    // kind unchanged.
    emit doubleClicked();
}

CPageBase::CPageBase(CSheetMain *sheet, unsigned abortedText) : sheet_(sheet), abortedText_(abortedText) {}

void CPageBase::RefreshSpace() {
    CiResult r;
    int32_t required = 0;
    {
        // The block ends the wait cursor before CheckConnection, which may run the wizard.
        WaitCursor wait;
        // The include flags must be set before the query, since the required space is that of the
        // included packages.
        IncludeRows();
        r = QuerySpace(abortedText_, &required);
    }
    // Only the two lost-target results stop here. After an abort or another error the figures are
    // still shown, with required at 0 unless the engine wrote to it.
    if (!CheckConnection(r))
        return;
    // A card drive shows the file system's real free space; the engine's figure stops at 32 bits.
    qint64 available = sheet_->freeBytes / 1024;
    if (sheet_->targetKind == TargetKind::CardDrive) {
        // When no free space can be read for the drive, the engine's figure stands.
        if (auto real = FreeKilobytes(DriveMap().value(sheet_->localDrive)))
            available = *real;
    }
    availableText = SpaceText(available);
    ShowSpace(required);
}

QAbstractButton *CPageBase::DestinationButton(TargetKind kind) const {
    // Null for None, because no radio has the id -1.
    return destination_->button(ToInt(kind));
}

QHBoxLayout *CPageBase::DestinationRow(unsigned label) {
    auto *row = new QHBoxLayout;
    row->addWidget(new QLabel(Text(label), this));
    destination_ = new QButtonGroup(this);
    // The order must follow the TargetKind numbers, as the index becomes the radio's id: 0 main
    // memory, 1 card, 2 card drive.
    const unsigned texts[3] = {kDestMain, kDestCard, kDestLocal};
    for (int i = 0; i < 3; ++i) {
        auto *radio = new DestinationRadio(Text(texts[i]), this);
        radio->setObjectName(QStringLiteral("dest%1").arg(i));
        destination_->addButton(radio, i);
        row->addWidget(radio);
        // The clicked signal comes from the user only; setChecked in ShowDestination does not emit
        // it, so showing a target never selects it again.
        connect(radio, &QRadioButton::clicked, this, [this] { OnDestinationClicked(false); });
        connect(radio, &DestinationRadio::doubleClicked, this, [this] { OnDestinationClicked(true); });
    }
    row->addStretch();
    return row;
}

QPushButton *CPageBase::BottomRow(QHBoxLayout *bottom, unsigned figureLabel, const char *figureName,
                                  QLabel **figure, unsigned actionLabel, const char *actionName,
                                  unsigned helpContext) {
    auto *figures = new QGridLayout;
    figures->addWidget(new QLabel(Text(figureLabel), this), 0, 0);
    *figure = new QLabel(this);
    (*figure)->setObjectName(QString::fromLatin1(figureName));
    (*figure)->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    (*figure)->setMinimumWidth(110);
    figures->addWidget(*figure, 0, 1);
    figures->addWidget(new QLabel(Text(kSpaceAvailable), this), 1, 0);
    available_ = new QLabel(this);
    available_->setObjectName(QStringLiteral("available"));
    available_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    figures->addWidget(available_, 1, 1);
    bottom->addLayout(figures);
    bottom->addStretch();
    auto *action = new QPushButton(Text(actionLabel), this);
    action->setObjectName(QString::fromLatin1(actionName));
    action->setDefault(true);
    auto *help = new QPushButton(Text(kButtonHelp), this);
    help->setObjectName(QStringLiteral("help"));
    auto *exit = new QPushButton(Text(kButtonExitAccel), this);
    exit->setObjectName(QStringLiteral("exit"));
    bottom->addWidget(action);
    bottom->addWidget(help);
    bottom->addWidget(exit);
    connect(help, &QPushButton::clicked, this, [helpContext] { ShowHelp(HelpContext(helpContext)); });
    connect(exit, &QPushButton::clicked, this, [this] { sheet_->EndDialog(kResultExit); });
    // Help and Exit are connected above, but the action button is not; that is left to the caller.
    return action;
}

void CPageBase::ShowDestination() {
    if (auto *b = destination_->button(ToInt(destIndex))) {
        b->setChecked(true);
    } else {
        // An exclusive group refuses to uncheck its checked button, so exclusivity is lifted while
        // all the radios are cleared.
        destination_->setExclusive(false);
        for (auto *button : destination_->buttons()) button->setChecked(false);
        destination_->setExclusive(true);
    }
}

CiResult CPageBase::QuerySpace(unsigned abortedText, int32_t *required) {
    // Starts from the remembered value, so that storing it back below changes nothing when the
    // free space was already known.
    uint32_t freeNow = sheet_->freeBytes;
    // Free space is asked for only while freeKnown is false; the required space is asked for every
    // time, as it changes with the ticked rows.
    const CiResult r = CiTrgGetInfo(nullptr, sheet_->freeKnown ? nullptr : &freeNow, nullptr, required);
    if (r == kAborted) {
        sheet_->ShowMessage(Text(abortedText), QMessageBox::Ok);
    } else if (r != 0) {
        sheet_->ReportResult(r);
    } else {
        // Stored on success only: after a failure freeKnown keeps its value, so an unknown figure
        // is asked for again by the next call.
        sheet_->freeBytes = freeNow;
        sheet_->freeKnown = true;
    }
    return r;
}

CiResult CPageBase::RunUpdate(unsigned title, unsigned abortedText) {
    sheet_->ProgressControl(true, false, false, title);
    CiResult r;
    {
        WaitCursor wait;
        r = CiTrgUpdate();
    }
    if (r == kAborted)
        sheet_->ShowMessage(Text(abortedText), QMessageBox::Ok);
    else if (r != 0)
        sheet_->ReportResult(r);
    // Comes after the messages, so the result of the update is reported while the progress dialog
    // is still up.
    sheet_->ProgressControl(false, false, false, 0);
    return r;
}

bool CPageBase::CheckConnection(CiResult result) {
    if (result != kConnectionLost && result != kDriveNotAvailable)
        return true;
    // The return value is false on both paths: either the page has been reloaded for the new
    // target or the dialog is ending, and the caller's old result no longer applies.
    if (sheet_->RunSetup(true, true)) {
        destIndex = sheet_->targetKind;
        Reload();
    } else {
        sheet_->EndDialog(kResultExit);
    }
    return false;
}

void CPageBase::OnDestinationClicked(bool doubleClick) {
    const TargetKind before = destIndex;
    // With no radio checked the id is -1, which becomes None.
    destIndex = ToTargetKind(destination_->checkedId());
    // A plain click on the current destination does nothing, while a double click goes on to
    // SelectTarget even when the kind is the same.
    if (!doubleClick && destIndex == before)
        return;
    bool exit = false;
    sheet_->SelectTarget(destIndex, doubleClick, &exit);
    if (exit) {
        sheet_->EndDialog(kResultExit);
        return;
    }
    // The sheet decides which target is in force, so its kind replaces the one clicked before the
    // rows and controls are renewed.
    destIndex = sheet_->targetKind;
    Reload();
    UpdateData();
}

}  // namespace app
