// Path label that fits its width.
#include "PathLabel.h"

#include "AppTexts.h"
#include "TextFit.h"

namespace app {

void PathLabel::SetPath(const QString &path) {
    path_ = path;
    setToolTip(PlainToolTip(path));
    Fit();
}

void PathLabel::resizeEvent(QResizeEvent *event) {
    QLabel::resizeEvent(event);
    Fit();
}

void PathLabel::Fit() {
    const int width = contentsRect().width();
    QString shown = FitPath(fontMetrics(), width, path_);
    // A last part too long on its own (paths may have 4095 bytes): shortened in its middle too,
    // so the end of the path stays in sight.
    if (fontMetrics().horizontalAdvance(shown) > width)
        shown = fontMetrics().elidedText(path_, Qt::ElideMiddle, width);
    if (shown != text())
        setText(shown);
}

}  // namespace app
