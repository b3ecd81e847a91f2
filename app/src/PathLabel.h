// The source directory's label on the Install page.
#pragma once

#include <QLabel>
#include <QString>

namespace app {

// A label that shows a path shortened to its width (FitPath), and the whole path again as it
// grows; the tool tip holds the whole path.
class PathLabel : public QLabel {
  public:
    using QLabel::QLabel;
    void SetPath(const QString &path);
    const QString &Path() const { return path_; }

  protected:
    void resizeEvent(QResizeEvent *event) override;

  private:
    void Fit();
    QString path_;
};

}  // namespace app
