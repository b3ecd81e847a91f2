// Welcome, About and the set-up wizard's dialogs.
#include "Dialogs.h"

#include "AppTexts.h"
#include "DeviceMaps.h"
#include "HelpWindow.h"
#include "Modality.h"
#include "RadioFocus.h"
#include "Resources.h"
#include "WaitCursor.h"

#include <corinstl.h>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
#include <QVBoxLayout>

namespace app {
namespace {

// The pixmap comes from the compiled-in resources, so this works only after InitResources, which
// the CAppDialog constructor has run by the time a derived constructor calls it. Top alignment
// keeps the icon beside the first line when the text column is taller.
QLabel *IconLabel(QWidget *parent) {
    auto *icon = new QLabel(parent);
    icon->setPixmap(QIcon(QStringLiteral(":/icons/quillo.png")).pixmap(32, 32));
    icon->setAlignment(Qt::AlignTop);
    return icon;
}

// Wrapping lets a long text grow downwards instead of forcing the dialog to the width of its
// longest line.
QLabel *Wrapped(const QString &text, QWidget *parent) {
    auto *label = new QLabel(text, parent);
    label->setWordWrap(true);
    return label;
}

// A numbered step: "1." and its text.
void AddStep(QGridLayout *grid, int row, const QString &number, const QString &text, QWidget *parent) {
    // Aligned to the top right, so the number stays level with the first line of a step that wraps
    // over several lines.
    auto *n = new QLabel(number, parent);
    n->setAlignment(Qt::AlignTop | Qt::AlignRight);
    grid->addWidget(n, row, 0);
    grid->addWidget(Wrapped(text, parent), row, 1);
}

}  // namespace

// Common base of the dialogs here. It sets up window behaviour and help but creates no layout;
// each derived constructor builds its own and, where it wants the standard row, calls AddButtons
// last. The template number picks the help page.
CAppDialog::CAppDialog(unsigned templateNumber, QWidget *parent)
    : QDialog(parent), template_(templateNumber) {
    // Must come before the window icon below and before any derived constructor loads an icon from
    // the resources.
    InitResources();
    MakeWindowModal(this);
    InstallRadioFocusRule();
    // Resizable, with a maximise button, for large fonts and long texts.
    setWindowFlags(windowFlags() | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
    setSizeGripEnabled(true);
    setWindowIcon(QIcon(QStringLiteral(":/icons/quillo.png")));
    // The shortcut belongs to the dialog itself, so the key also works in dialogs that show no
    // Help button, such as Welcome and About.
    auto *f1 = new QShortcut(QKeySequence::HelpContents, this);
    connect(f1, &QShortcut::activated, this, &CAppDialog::OnHelp);
}

// Shared by the shortcut and the Help button. It sets no result, so asking for help does not
// answer the dialog.
void CAppDialog::OnHelp() {
    ShowHelp(HelpContext(template_));
}

// Appends the button row to the layout, so it is called after the other content has been added. OK
// accepts, Cancel rejects and Exit ends with a result of its own.
void CAppDialog::AddButtons(QBoxLayout *layout, bool showCancel, bool withHelp) {
    auto *row = new QHBoxLayout;
    row->addStretch();
    auto *ok = new QPushButton(Text(kButtonOk), this);
    ok->setObjectName(QStringLiteral("ok"));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &CAppDialog::accept);
    row->addWidget(ok);
    auto *cancel = new QPushButton(Text(kButtonCancel), this);
    cancel->setObjectName(QStringLiteral("cancel"));
    // Cancel is created even when it is not wanted and merely hidden, so the object name can still
    // be found. Escape and the close button reject the dialog either way.
    cancel->setVisible(showCancel);
    connect(cancel, &QPushButton::clicked, this, &CAppDialog::reject);
    row->addWidget(cancel);
    if (withHelp) {
        auto *help = new QPushButton(Text(kButtonHelp), this);
        help->setObjectName(QStringLiteral("help"));
        connect(help, &QPushButton::clicked, this, &CAppDialog::OnHelp);
        row->addWidget(help);
    }
    auto *exit = new QPushButton(Text(kButtonExitAccel), this);
    exit->setObjectName(QStringLiteral("exit"));
    // A separate result lets the caller tell leaving the program from merely cancelling this step.
    connect(exit, &QPushButton::clicked, this, [this] { done(kResultExit); });
    row->addWidget(exit);
    layout->addLayout(row);
}

// Builds its own centred buttons instead of using AddButtons. Exit rejects here, so Exit, Escape
// and closing the window all give the caller the same result.
CDlgWelcome::CDlgWelcome(QWidget *parent) : CAppDialog(143, parent) {
    setObjectName(QStringLiteral("CDlgWelcome"));
    setWindowTitle(Text(kWelcomeTitle));
    auto *layout = new QVBoxLayout(this);
    auto *top = new QHBoxLayout;
    top->addWidget(IconLabel(this));
    auto *texts = new QVBoxLayout;
    bold_ = new QLabel(Text(kWelcomeBold), this);
    bold_->setObjectName(QStringLiteral("bold"));
    // The size is in pixels, so the heading stays at 18 whatever the desktop's font size. The
    // style hint guides the fallback when the named family does not exist.
    QFont font(QStringLiteral("Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(18);
    font.setWeight(QFont::Bold);
    bold_->setFont(font);
    texts->addWidget(bold_);
    texts->addWidget(Wrapped(Text(kWelcomeLine1), this));
    texts->addWidget(Wrapped(Text(kWelcomeLine2), this));
    top->addLayout(texts, 1);
    layout->addLayout(top);
    auto *row = new QHBoxLayout;
    row->addStretch();
    auto *ok = new QPushButton(Text(kButtonOk), this);
    ok->setObjectName(QStringLiteral("ok"));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &CAppDialog::accept);
    auto *exit = new QPushButton(Text(kButtonExit), this);
    exit->setObjectName(QStringLiteral("exit"));
    connect(exit, &QPushButton::clicked, this, &CAppDialog::reject);
    row->addWidget(ok);
    row->addWidget(exit);
    row->addStretch();
    layout->addLayout(row);
    setMinimumWidth(440);
}

CDlgAbout::CDlgAbout(QWidget *parent) : CAppDialog(100, parent) {
    setObjectName(QStringLiteral("CDlgAbout"));
    setWindowTitle(Text(kAboutCaption));
    auto *layout = new QHBoxLayout(this);
    layout->addWidget(IconLabel(this));
    auto *texts = new QVBoxLayout;
    texts->addWidget(new QLabel(Text(107), this));
    texts->addWidget(new QLabel(Text(kAboutVersion), this));
    layout->addLayout(texts, 1);
    auto *ok = new QPushButton(Text(kButtonOk), this);
    ok->setObjectName(QStringLiteral("ok"));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &CAppDialog::accept);
    layout->addWidget(ok, 0, Qt::AlignTop);
}

CDlgTarget::CDlgTarget(QWidget *parent) : CAppDialog(130, parent) {
    setObjectName(QStringLiteral("CDlgTarget"));
    setWindowTitle(Text(kTargetCaption));
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(Text(kTargetPrompt), this));
    // The button ids 0 to 2 are the positions in texts and are converted straight to and from
    // TargetKind by Selected and Select. Reordering the texts without the enumeration would make a
    // radio button return the wrong target.
    group_ = new QButtonGroup(this);
    const unsigned texts[3] = {kDestMain, kDestCard, kDestLocal};
    for (int i = 0; i < 3; ++i) {
        auto *radio = new QRadioButton(Text(texts[i]), this);
        radio->setObjectName(QStringLiteral("radio%1").arg(i));
        group_->addButton(radio, i);
        layout->addWidget(radio);
    }
    layout->addStretch();
    AddButtons(layout, false);
    setMinimumWidth(460);
}

// checkedId is -1 when no radio button is checked; Run avoids that by selecting one before the
// dialog opens.
TargetKind CDlgTarget::Selected() const {
    return ToTargetKind(group_->checkedId());
}

// A kind without a radio button yields a null button and leaves the selection as it was.
void CDlgTarget::Select(TargetKind kind) {
    if (auto *b = group_->button(ToInt(kind)))
        b->setChecked(true);
}

// kind is both preset and answer. None is shown as the handheld's main memory, and the caller's
// value changes only on OK.
int CDlgTarget::Run(TargetKind &kind) {
    Select(kind != TargetKind::None ? kind : TargetKind::HandheldMain);
    const int result = exec();
    if (result == kResultOk)
        kind = Selected();
    return result;
}

CDlgPort::CDlgPort(QWidget *parent, std::function<bool(uint32_t)> report)
    : CAppDialog(131, parent), report_(std::move(report)) {
    setObjectName(QStringLiteral("CDlgPort"));
    setWindowTitle(Text(kSettingsCaption));
    auto *layout = new QVBoxLayout(this);
    auto *steps = new QGridLayout;
    AddStep(steps, 0, QStringLiteral("1."), Text(kPortStep1), this);
    AddStep(steps, 1, QStringLiteral("2."), Text(kPortStep2), this);
    steps->setColumnStretch(1, 1);
    layout->addLayout(steps);
    auto_ = new QCheckBox(Text(kPortAutoDetect), this);
    auto_->setObjectName(QStringLiteral("autodetect"));
    layout->addWidget(auto_);
    auto *grid = new QGridLayout;
    // The device names are read once, when the dialog is built; the list of usable ports is asked
    // for again in each Run. A port missing from the map gets an empty label.
    const QMap<int, QString> devices = PortMap();
    for (int i = 0; i < 4; ++i) {
        radios_[i] = new QRadioButton(FormatText(Text(kPortCom), {QString::number(i + 1)}), this);
        radios_[i]->setObjectName(QStringLiteral("com%1").arg(i + 1));
        devices_[i] = new QLabel(devices.value(i + 1), this);
        // Shows the device path literally, even if it contains characters that look like markup.
        devices_[i]->setTextFormat(Qt::PlainText);
        devices_[i]->setEnabled(false);
        grid->addWidget(radios_[i], i, 0);
        grid->addWidget(devices_[i], i, 1);
        // toggled fires both for the button going off and for the one coming on; only the latter
        // may set the index.
        connect(radios_[i], &QRadioButton::toggled, this, [this, i](bool on) {
            if (on)
                radioIndex = i;
        });
    }
    grid->setColumnStretch(1, 1);
    layout->addLayout(grid);
    layout->addWidget(new QLabel(Text(kPortAutoNote), this));
    connect(auto_, &QCheckBox::toggled, this, [this](bool on) {
        autoDetect = on;
        EnableRadios();
    });
    AddButtons(layout, true);
    setMinimumWidth(460);
}

// A port can be chosen only if its digit is in ports and auto-detect is off: index 2 looks for
// '3'. Disabling keeps the check mark, so the earlier choice reappears when auto-detect is
// switched off.
void CDlgPort::EnableRadios() {
    for (int i = 0; i < 4; ++i) {
        const bool listed = ports.contains(QChar(u'1' + i));
        radios_[i]->setEnabled(!autoDetect && listed);
        devices_[i]->setEnabled(!autoDetect && listed);
    }
}

// port is both preset and answer: '1' to '4' for a fixed port, 0xFF for auto-detect; 0 is also
// taken as auto-detect on entry. It is written only on OK, whereas baud becomes 9600 even if the
// user cancels.
int CDlgPort::Run(char &port, int &baud) {
    baud = 9600;
    {
        WaitCursor wait;
        const char *list = nullptr;
        const CiResult r = CiTrgList(1, 0, &list, 9600);
        // A failed or missing list counts as no ports. The dialog still opens, with all four radio
        // buttons disabled and auto-detect left to choose.
        ports = r == 0 && list ? QString::fromLatin1(list) : QString();
        if (r != 0 && report_)
            report_(r);
    }
    // Plain char may be signed, in which case 0xFF would read as -1 and the comparison below would
    // never match.
    const unsigned char p = static_cast<unsigned char>(port);
    autoDetect = p == 0xFF || p == 0;
    // Preference order: the caller's port if listed, then COM2, then the first listed port. With
    // port '3' and the list "12" the result is index 1, COM2; with the list "4" it is '4' - '1' =
    // 3, COM4.
    if (p >= '1' && p <= '4' && ports.contains(QChar(p)))
        radioIndex = p - '1';
    else if (ports.contains(u'2'))
        radioIndex = 1;
    else if (!ports.isEmpty())
        radioIndex = ports[0].unicode() - u'1';
    else
        radioIndex = 0;
    const int preset = radioIndex;
    // An exclusive radio button refuses to be unchecked while it is the checked one. Exclusivity
    // is therefore lifted for a moment, so that a repeated Run starts without the previous choice.
    for (auto *radio : radios_) {
        radio->setAutoExclusive(false);
        radio->setChecked(false);
        radio->setAutoExclusive(true);
    }
    if (preset >= 0 && preset < 4)
        radios_[preset]->setChecked(true);
    radioIndex = preset;
    auto_->setChecked(autoDetect);
    // Called explicitly because setChecked emits toggled only on a change; without this a new port
    // list would not reach the radio buttons when the check box keeps its state.
    EnableRadios();
    const int result = exec();
    if (result == kResultOk)
        port = autoDetect ? static_cast<char>(0xFF) : static_cast<char>('1' + radioIndex);
    return result;
}

CDlgDrive::CDlgDrive(QWidget *parent, std::function<bool(uint32_t)> report)
    : CAppDialog(132, parent), report_(std::move(report)) {
    setObjectName(QStringLiteral("CDlgDrive"));
    setWindowTitle(Text(kSettingsCaption));
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(Wrapped(Text(kDrivePrompt), this));
    combo_ = new QComboBox(this);
    combo_->setObjectName(QStringLiteral("drives"));
    layout->addWidget(combo_);
    layout->addWidget(Wrapped(Text(kDriveNoDrive), this));
    layout->addStretch();
    AddButtons(layout, true);
    setMinimumWidth(460);
}

// drive is both preset and answer, written only on OK; 0 starts the search at D. If the drives
// cannot be listed, the dialog never opens and the caller gets the cancel result.
int CDlgDrive::Run(char &drive) {
    const char start = drive ? drive : 'D';
    combo_->clear();
    const char *list = nullptr;
    CiResult r;
    {
        // The scope ends the wait cursor before a failure is reported or the dialog is shown.
        WaitCursor wait;
        r = CiTrgList(0, 0, &list, 0);
    }
    if (r != 0) {
        if (report_)
            report_(r);
        return kResultCancel;
    }
    if (!list)
        return kResultCancel;
    const QMap<char, QString> dirs = DriveMap();
    QString letters = QString::fromLatin1(list);
    // The list is sorted by letter.
    std::sort(letters.begin(), letters.end());
    // Preselects the first letter at or after the start, which relies on the sorting. With start D
    // and the letters C, E, F it is E, index 1; with only A and B nothing matches and the first
    // entry is taken.
    int select = -1;
    for (QChar c : letters) {
        const char letter = static_cast<char>(c.toLatin1());
        QString entry = QString(c) + QStringLiteral(":\\");
        if (dirs.contains(letter))
            entry += QStringLiteral("   ") + dirs.value(letter);
        // The letter is stored as item data, so the answer does not depend on the displayed text,
        // which may include a directory.
        combo_->addItem(entry, QVariant(QChar(c)));
        if (select < 0 && letter >= start)
            select = combo_->count() - 1;
    }
    combo_->setCurrentIndex(select >= 0 ? select : 0);
    const int result = exec();
    // An empty combo box has the index -1; drive then keeps its value even though the result is
    // OK.
    if (result == kResultOk && combo_->currentIndex() >= 0)
        drive = static_cast<char>(combo_->currentData().toChar().toLatin1());
    return result;
}

// Purely instructions: the dialog holds no choice, so the button pressed is its whole answer.
CDlgConnect::CDlgConnect(QWidget *parent) : CAppDialog(144, parent) {
    setObjectName(QStringLiteral("CDlgConnect"));
    setWindowTitle(Text(kConnectCaption));
    auto *layout = new QVBoxLayout(this);
    auto *title = new QLabel(Text(kConnectTitle), this);
    // Starts from the label's own font, so the heading follows the user's font size, unlike the
    // one in the welcome dialog.
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    layout->addWidget(title);
    auto *steps = new QGridLayout;
    AddStep(steps, 0, QStringLiteral("1."), Text(kConnectStep1), this);
    AddStep(steps, 1, QStringLiteral("2."), Text(kConnectStep2), this);
    AddStep(steps, 2, QStringLiteral("3."), Text(kConnectStep3), this);
    steps->setColumnStretch(1, 1);
    layout->addLayout(steps);
    layout->addStretch();
    AddButtons(layout, true);
    setMinimumWidth(440);
}

}  // namespace app
