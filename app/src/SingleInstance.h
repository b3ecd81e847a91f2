// One running copy per user session and settings file: a lock file in $XDG_RUNTIME_DIR decides
// who runs; the copy that holds it listens on a local socket beside it, and a later copy asks it to
// raise its window (and open the package files it was given) and ends. The lock is taken before
// the welcome dialog shows. A copy started with other settings (another XDG_CONFIG_HOME, as the
// demo does) runs beside it.
#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>

class QLocalServer;

namespace app {

// The marker of the running copy, alive while its main window exists.
class SingleInstance : public QObject {
    Q_OBJECT
  public:
    // name: the executable's base name; files are <runtime dir>/<name>-<settings key>.lock and .sock.
    explicit SingleInstance(const QString &name, QObject *parent = nullptr);
    ~SingleInstance() override;

    // Takes the lock and listens; false when another copy holds it.
    bool Claim();

    // When another copy holds the lock: asks it to raise its window and returns true (this copy
    // should end). False when no other copy runs.
    static bool RaiseOther(const QString &name);
    // Hands the paths (absolute) to the copy that holds the lock, which raises its window and
    // opens them; false when none answers.
    static bool HandOver(const QString &name, const QStringList &paths);

    // The message a later copy sends, and its reading: "raise" or "open" and one percent-encoded
    // path a line.
    static QByteArray Encode(const QStringList &paths);
    static QStringList Decode(const QByteArray &message, bool *valid);

  signals:
    // Another copy asked for the window to come to the front.
    void raiseRequested();
    // Another copy was started with package files or folders.
    void openRequested(const QStringList &paths);

  private:
    // <runtime dir>/<name>-<key>, the key a short hash of the settings file's path.
    static QString BasePath(const QString &name);

    QString name_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer *server_ = nullptr;
};

}  // namespace app
