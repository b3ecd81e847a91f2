// Single-instance marker on a lock file and a local socket.
#include "SingleInstance.h"

#include "Settings.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

namespace app {
namespace {

constexpr int kConnectMs = 500;

}  // namespace

SingleInstance::SingleInstance(const QString &name, QObject *parent) : QObject(parent), name_(name) {}

SingleInstance::~SingleInstance() {
    if (server_) server_->close();
}

QString SingleInstance::BasePath(const QString &name) {
    QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (dir.isEmpty()) dir = QDir::tempPath();
    const QByteArray key =
        QCryptographicHash::hash(SettingsPath(name).toUtf8(), QCryptographicHash::Sha1).toHex().left(12);
    return dir + u'/' + name + u'-' + QString::fromLatin1(key);
}

bool SingleInstance::Claim() {
    const QString base = BasePath(name_);
    lock_ = std::make_unique<QLockFile>(base + QStringLiteral(".lock"));
    lock_->setStaleLockTime(0);
    if (!lock_->tryLock(0)) {
        lock_.reset();
        return false;
    }
    // The lock is ours, so a socket file left behind is stale.
    const QString socket = base + QStringLiteral(".sock");
    QLocalServer::removeServer(socket);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *peer = server_->nextPendingConnection()) {
            peer->deleteLater();
            emit raiseRequested();
        }
    });
    server_->listen(socket);
    return true;
}

bool SingleInstance::RaiseOther(const QString &name) {
    const QString base = BasePath(name);
    QLockFile probe(base + QStringLiteral(".lock"));
    probe.setStaleLockTime(0);
    if (probe.tryLock(0)) {
        probe.unlock();
        return false;
    }
    QLocalSocket socket;
    socket.connectToServer(base + QStringLiteral(".sock"));
    if (socket.waitForConnected(kConnectMs)) {
        socket.write("raise\n");
        socket.waitForBytesWritten(kConnectMs);
        socket.disconnectFromServer();
    }
    return true;
}

}  // namespace app
