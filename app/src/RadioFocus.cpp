// The checked-radio focus rule, as an application-wide event filter.
#include "RadioFocus.h"

#include <QApplication>
#include <QButtonGroup>
#include <QFocusEvent>
#include <QPointer>
#include <QRadioButton>
#include <QTimer>

namespace app {
namespace {

// The checked button of the radio's group (a QButtonGroup, or its auto-exclusive siblings).
QAbstractButton *CheckedOfGroup(QRadioButton *radio) {
    if (QButtonGroup *group = radio->group())
        return group->exclusive() ? group->checkedButton() : nullptr;
    if (!radio->autoExclusive() || !radio->parentWidget())
        return nullptr;
    for (QRadioButton *other :
         radio->parentWidget()->findChildren<QRadioButton *>(QString(), Qt::FindDirectChildrenOnly))
        if (other->autoExclusive() && !other->group() && other->isChecked())
            return other;
    return nullptr;
}

class RadioFocusRule : public QObject {
  public:
    using QObject::QObject;

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() != QEvent::FocusIn)
            return false;
        auto *radio = qobject_cast<QRadioButton *>(watched);
        if (!radio || radio->isChecked())
            return false;
        // A click or an accelerator chooses the button itself.
        const Qt::FocusReason reason = static_cast<QFocusEvent *>(event)->reason();
        if (reason == Qt::MouseFocusReason || reason == Qt::ShortcutFocusReason ||
            reason == Qt::PopupFocusReason)
            return false;
        QAbstractButton *checked = CheckedOfGroup(radio);
        if (checked && checked != radio && checked->isEnabled() && checked->isVisible() &&
            (checked->focusPolicy() & Qt::TabFocus)) {
            // After the focus change under way has finished.
            QPointer<QAbstractButton> target(checked);
            QPointer<QRadioButton> from(radio);
            QTimer::singleShot(0, checked, [target, from, reason] {
                if (target && from && from->hasFocus() && !from->isChecked())
                    target->setFocus(reason);
            });
        }
        return false;
    }
};

}  // namespace

void InstallRadioFocusRule() {
    static RadioFocusRule *rule = nullptr;
    if (rule || !qApp)
        return;
    rule = new RadioFocusRule(qApp);
    qApp->installEventFilter(rule);
}

}  // namespace app
