// One running copy per user session: a lock file in $XDG_RUNTIME_DIR decides who runs; the copy
// that holds it listens on a local socket beside it, and a later copy asks it to raise its window
// and ends.
#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>
#include <memory>

class QLocalServer;

namespace app {

// The marker of the running copy, alive while its main window exists.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // name: the executable's base name; files are <runtime dir>/<name>.lock and .sock.
    explicit SingleInstance(const QString &name, QObject *parent = nullptr);
    ~SingleInstance() override;

    // Takes the lock and listens; false when another copy holds it.
    bool Claim();

    // When another copy holds the lock: asks it to raise its window and returns true (this copy
    // should end). False when no other copy runs.
    static bool RaiseOther(const QString &name);

signals:
    // Another copy asked for the window to come to the front.
    void raiseRequested();

private:
    static QString RuntimeDir();

    QString name_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer *server_ = nullptr;
};

}  // namespace app
