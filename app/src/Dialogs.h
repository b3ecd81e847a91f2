// The small dialogs: welcome, About, and the set-up wizard's target, port, drive and connect
// dialogs. Each knows its template number, which gives its help context, and ends with 1 (OK),
// 2 (Cancel) or 57665 (Exit).
#pragma once

#include "Settings.h"

#include <QDialog>
#include <QString>

#include <cstdint>
#include <functional>

class QBoxLayout;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QRadioButton;

namespace app {

inline constexpr int kResultOk = 1;
inline constexpr int kResultCancel = 2;
inline constexpr int kResultExit = 57665;

// A dialog of the application with a template number; F1 and its Help button open its page.
class CAppDialog : public QDialog {
    Q_OBJECT
  public:
    CAppDialog(unsigned templateNumber, QWidget *parent);
    unsigned TemplateNumber() const { return template_; }
    void OnHelp();
    void accept() override { done(kResultOk); }
    void reject() override { done(kResultCancel); }

  protected:
    // Adds the standard button row: OK, Cancel (hidden unless showCancel), Help and Exit.
    void AddButtons(QBoxLayout *layout, bool showCancel, bool withHelp = true);

  private:
    unsigned template_;
};

class CDlgWelcome : public CAppDialog {
    Q_OBJECT
  public:
    explicit CDlgWelcome(QWidget *parent = nullptr);
    QLabel *BoldLine() const { return bold_; }

  private:
    QLabel *bold_ = nullptr;  // control 1049
};

class CDlgAbout : public CAppDialog {
    Q_OBJECT
  public:
    explicit CDlgAbout(QWidget *parent = nullptr);
};

class CDlgTarget : public CAppDialog {
    Q_OBJECT
  public:
    explicit CDlgTarget(QWidget *parent);
    // Shows the dialog with kind preselected (the main memory for none); on OK writes the choice
    // back.
    int Run(TargetKind &kind);
    TargetKind Selected() const;
    void Select(TargetKind kind);

  private:
    QButtonGroup *group_ = nullptr;
};

class CDlgPort : public CAppDialog {
    Q_OBJECT
  public:
    // report: shows a failed port listing.
    CDlgPort(QWidget *parent, std::function<bool(uint32_t)> report);
    // Lists the ports, presets the choice from port and shows the dialog; baud becomes 9600. On
    // OK port becomes 0xFF (auto-detect) or '1' + the chosen radio.
    int Run(char &port, int &baud);

    bool autoDetect = true;
    int radioIndex = 1;
    QString ports;  // as the engine listed them

    QCheckBox *AutoDetectBox() const { return auto_; }
    QRadioButton *Radio(int i) const { return radios_[i]; }

  private:
    void EnableRadios();
    QCheckBox *auto_ = nullptr;
    QRadioButton *radios_[4] = {};
    QLabel *devices_[4] = {};
    std::function<bool(uint32_t)> report_;
};

class CDlgDrive : public CAppDialog {
    Q_OBJECT
  public:
    CDlgDrive(QWidget *parent, std::function<bool(uint32_t)> report);
    // Lists the PC's drives and shows the dialog starting from drive ('D' when 0); Cancel at once
    // when no list comes back. On OK drive becomes the chosen letter.
    int Run(char &drive);
    QComboBox *Combo() const { return combo_; }

  private:
    QComboBox *combo_ = nullptr;  // control 1010
    std::function<bool(uint32_t)> report_;
};

class CDlgConnect : public CAppDialog {
    Q_OBJECT
  public:
    explicit CDlgConnect(QWidget *parent);
};

}  // namespace app
