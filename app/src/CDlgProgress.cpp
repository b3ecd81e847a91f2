// Progress dialog: status texts by report, the bar, the failure log, Cancel and OK.
#include "CDlgProgress.h"

#include "AppTexts.h"
#include "EngineDetail.h"
#include "HelpWindow.h"
#include "Modality.h"

#include <corinstl.h>

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QTextOption>
#include <QVBoxLayout>

namespace app {
namespace {

// The file name part of an item path: after its last '\', else after its last '/'.
QString FileNamePart(const QString &path) {
    // "\APPS\CHESS.APP" gives "CHESS.APP". The slash is tried only when there is no backslash; a
    // path with neither is returned whole, and one that ends in its separator gives an empty name.
    qsizetype cut = path.lastIndexOf(u'\\');
    if (cut < 0)
        cut = path.lastIndexOf(u'/');
    return cut < 0 ? path : path.mid(cut + 1);
}

}  // namespace

ProgressBarWidget::ProgressBarWidget(QWidget *parent) : QFrame(parent) {
    setFrameStyle(QFrame::Box | QFrame::Plain);
    setMinimumHeight(24);
}

// Stores the values without asking for a paint; UpdateBar repaints right after it.
void ProgressBarWidget::SetState(int pos, int percent, bool noPercent) {
    pos_ = pos;
    percent_ = percent;
    noPercent_ = noPercent;
}

QString ProgressBarWidget::PercentText() const {
    return noPercent_ ? QString() : FormatText(QStringLiteral("%d%%"), {QString::number(percent_)});
}

void ProgressBarWidget::paintEvent(QPaintEvent *event) {
    QFrame::paintEvent(event);
    QPainter p(this);
    const QRect r = contentsRect();
    // The right edge of a QRect is inclusive, hence the + 1. The split is the first grey column:
    // black ends at split - 1, so at either extreme one of the two rectangles has no width and
    // nothing is drawn for it.
    const int split = BarSplit(r.left(), r.right() + 1, pos_);
    p.fillRect(QRect(QPoint(r.left(), r.top()), QPoint(split - 1, r.bottom())), Qt::black);
    p.fillRect(QRect(QPoint(split, r.top()), r.bottomRight()), QColor(0xC0, 0xC0, 0xC0));
    if (!noPercent_) {
        p.setPen(Qt::white);
        p.drawText(r, Qt::AlignCenter | Qt::TextSingleLine, PercentText());
    }
}

StatusLine::StatusLine(QWidget *parent) : QWidget(parent) {}

void StatusLine::SetText(const QString &text) {
    text_ = text;
    // Only schedules a paint, which happens when OnStatus pumps events at its end.
    update();
}

qreal StatusLine::TabStop() const {
    const QFontMetricsF fm(font());
    // With a label width of 80 and an average character of 6, stops fall at 46 and 92.
    // "Uninstalling:" ends past the first, so one tab reaches 92; "Item:" ends before it and needs
    // two.
    return fm.horizontalAdvance(QStringLiteral("Uninstalling:")) / 2 + fm.averageCharWidth();
}

QSize StatusLine::sizeHint() const {
    return {420, fontMetrics().lineSpacing() * 2 + 4};
}

void StatusLine::paintEvent(QPaintEvent *) {
    QPainter p(this);
    QTextOption option(Qt::AlignLeft | Qt::AlignTop);
    option.setTabStopDistance(TabStop());
    option.setWrapMode(QTextOption::NoWrap);
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(QRectF(rect()), text_, option);
}

// The window flags leave out the close button, but a close request can still come from the
// keyboard or the window manager, so closeEvent is needed.
CDlgProgress::CDlgProgress(QWidget *sheet)
    : QDialog(sheet, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    abortEngine = [] { CiAbort(); };
    setObjectName(QStringLiteral("CDlgProgress"));
    setWindowTitle(Text(kProgressCaption));
    // Modal to the main window only, so the help window stays usable while an operation runs.
    MakeWindowModal(this);
    auto *f1 = new QShortcut(QKeySequence::HelpContents, this);
    // The flag is read when F1 is pressed, not when the shortcut is made, so the page fits the
    // running operation.
    connect(f1, &QShortcut::activated, this, [this] { ShowHelp(HelpContext(installing ? 133 : 134)); });
    status_ = new StatusLine(this);
    status_->setObjectName(QStringLiteral("status"));
    status_->setMinimumHeight(status_->fontMetrics().lineSpacing() * 2 + 4);
    bar_ = new ProgressBarWidget(this);
    bar_->setObjectName(QStringLiteral("bar"));
    log_ = new QPlainTextEdit(this);
    log_->setObjectName(QStringLiteral("log"));
    log_->setReadOnly(true);
    log_->setMinimumHeight(140);
    button_ = new QPushButton(Text(131), this);
    button_->setObjectName(QStringLiteral("button"));
    connect(button_, &QPushButton::clicked, this, &CDlgProgress::OnCancel);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(status_);
    layout->addWidget(bar_);
    layout->addWidget(log_);
    auto *row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(button_);
    row->addStretch();
    layout->addLayout(row);
    // Ties the dialog to its layout's size hint, so it grows and shrinks as the log is shown and
    // hidden.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    setMinimumWidth(440);
    status_->setFixedWidth(420);
}

void CDlgProgress::Create() {
    hide();
    UpdateBar(0, nullptr, nullptr, false);
}

QString CDlgProgress::StatusText() const {
    return status_->Value();
}
QString CDlgProgress::LogText() const {
    return log_->toPlainText();
}
QString CDlgProgress::ButtonText() const {
    return button_->text();
}

// Only remembers the text; OnStatus hands it to the widget after its switch.
void CDlgProgress::SetStatus(const QString &text) {
    statusText_ = text;
}

// Runs inside an engine callback. A hidden dialog means a new operation, so the first report
// resets and shows it; later reports update the texts and the bar until Finish hides it again.
void CDlgProgress::OnStatus(bool error, bool remote) {
    if (!isVisible()) {
        button_->setText(Text(131));
        // Cleared here directly because ShowLog(false) returns early, without clearing, when the
        // log is already collapsed.
        log_->clear();
        failures = {};
        ShowLog(false);
        statusText_.clear();
        // The widget is emptied directly, since an empty statusText_ is not passed on at the end.
        status_->SetText({});
        UpdateBar(0, nullptr, nullptr, remote);
        show();
        raise();
        if (auto *sheet = parentWidget()) {
            // The sheet's own content; the dialog itself stays enabled.
            for (QWidget *child : sheet->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
                if (child != this && !child->isWindow())
                    child->setEnabled(false);
        }
    }
    if (error) {
        OnError();
        PumpMessages();
        return;
    }
    uint32_t message = 0;
    const char *t1 = nullptr, *t2 = nullptr;
    CiGetStatDetail(&message, &t1, &t2, nullptr, nullptr);
    const QString text1 = FromEngine(t1), text2 = FromEngine(t2);
    switch (message) {
        case 3023:
        case 3024:
            barFrozen = false;
            SetStatus({});
            break;
        case 3032:
            barFrozen = false;
            SetStatus(FormatText(Text(119), {text1, text2}));
            break;
        case 3037:
            SetStatus(Text(120));
            break;
        case 3039:
        case 3040:
            SetStatus({});
            break;
        case 3045:
        case 3046:
        case 3047:
        case 3048:
            SetStatus(Text(installing ? 113 : 114));
            break;
        case 3049:
        case 3054:
            // Kept because the item reports bring only the item. "Chess" followed by
            // "\APPS\CHESS.APP" gives "Installing:", "Chess", and "CHESS.APP" on the second line.
            packageTitle = text1;
            itemName.clear();
            SetStatus(FormatText(Text(installing ? 115 : 116), {packageTitle}));
            break;
        case 3050:
        case 3051:
        case 3052:
        case 3053:
            itemName = FileNamePart(text1);
            SetStatus(FormatText(Text(installing ? 117 : 118), {packageTitle, itemName}));
            break;
        case 3081:
        case 3083:
            barFrozen = false;
            // Decides between the install and uninstall wording of all later reports, so it must
            // be set before the text below is chosen.
            installing = message == 3083;
            packageTitle.clear();
            itemName.clear();
            SetStatus(Text(installing ? 111 : 112));
            break;
        case 3082:
        case 3084:
            barFrozen = false;
            packageTitle.clear();
            itemName.clear();
            SetStatus({});
            break;
        // Other reports leave the status text alone but still reach the bar.
        default:
            break;
    }
    UpdateBar(message, t1, t2, remote);
    // An emptied status text is not pushed: the control keeps the previous one.
    if (!statusText_.isEmpty())
        status_->SetText(statusText_);
    PumpMessages();
}

void CDlgProgress::OnError() {
    uint32_t message = 0, platform = 0;
    CiGetRootErrDetail(&message, &platform, nullptr, nullptr, nullptr, nullptr, nullptr);
    // Nothing is recorded as the root error, so there is nothing to log.
    if (message == 0 && platform == 0)
        return;
    const QString text = FormatItemFailure();
    if (text.isEmpty())
        return;
    // Makes Finish wait for OK, so the user gets to read the log.
    logPending = true;
    AppendLog(text);
    ShowLog(true);
}

void CDlgProgress::AppendLog(const QString &text) {
    QTextCursor cursor = log_->textCursor();
    cursor.movePosition(QTextCursor::End);
    // insertText adds no paragraph of its own; the failure texts bring their own line ends.
    cursor.insertText(ForDisplay(text));
    log_->setTextCursor(cursor);
    log_->ensureCursorVisible();
}

QString CDlgProgress::FormatItemFailure() {
    uint32_t recent = 0;
    const char *item = nullptr, *package = nullptr;
    CiGetRcntErrDetail(&recent, nullptr, nullptr, &item, &package, nullptr, nullptr);
    // Only these three recent errors make a log entry; for others the empty result makes OnError
    // leave the log closed.
    if (recent != 2000 && recent != 2031 && recent != 2032)
        return {};
    // The app:: prefix is needed: inside the class, the plain name would find this member and not
    // the free function.
    return app::FormatItemFailure(recent, FromEngine(item), FromEngine(package), RootErrorDetail(), failures);
}

void CDlgProgress::UpdateBar(unsigned message, const char *text1, const char *text2, bool remote) {
    // After a cancel the bar stands still, and barState_ doesn't advance either, until OnStatus
    // gets a report that clears the flag.
    if (barFrozen)
        return;
    if (!barState_.Apply(message, text1, text2, remote))
        return;
    bar_->SetState(barState_.Position(), barState_.Percent(), barState_.NoPercent());
    // The callback returns to the engine, not to the event loop: paint now.
    if (bar_->isVisible())
        bar_->repaint();
}

void CDlgProgress::Finish() {
    if (logPending) {
        // The hint must go in before ShowLog(false) below, which clears failures.
        if (!failures.hintText.isEmpty())
            AppendLog(failures.hintText);
        button_->setText(Text(130));
        // Changes what the button does in OnCancel, so it must be set before the loop; otherwise
        // OK would abort the engine and the wait would not end.
        waitingForOk = true;
        UpdateBar(0, nullptr, nullptr, false);
        statusText_.clear();
        status_->SetText({});
        while (logPending && isVisible()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        // The loop also ends when the dialog is hidden, and then the flag is still set.
        logPending = false;
    }
    waitingForOk = false;
    if (auto *sheet = parentWidget()) {
        // Uses the same selection as the loop in OnStatus, so whatever was disabled there is
        // enabled again.
        for (QWidget *child : sheet->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
            if (child != this && !child->isWindow())
                child->setEnabled(true);
    }
    ShowLog(false);
    hide();
    UpdateBar(0, nullptr, nullptr, false);
}

// The button, Escape and a close request all end here. While Finish waits this means OK; otherwise
// it asks the engine to abort, and the dialog stays up until Finish.
void CDlgProgress::OnCancel() {
    if (waitingForOk) {
        logPending = false;
        return;
    }
    if (abortEngine)
        abortEngine();
    barFrozen = true;
}

void CDlgProgress::closeEvent(QCloseEvent *event) {
    // Accepting the event would hide the dialog, and the next report would then take it for a new
    // operation.
    event->ignore();
    OnCancel();
}

void CDlgProgress::ShowLog(bool expand) {
    if (expand == expanded_)
        return;
    if (!expand) {
        failures = {};
        log_->clear();
    }
    log_->setVisible(expand);
    expanded_ = expand;
    FitHeight();
}

void CDlgProgress::FitHeight() {
    if (layout())
        layout()->activate();
    adjustSize();
}

void CDlgProgress::PumpMessages() {
    // Handles what is waiting, user input included, and returns. This is how a click on Cancel
    // gets through while the engine call is still on the stack.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

}  // namespace app
