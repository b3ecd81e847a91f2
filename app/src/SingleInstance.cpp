// Single-instance marker on a lock file and a local socket.
#include "SingleInstance.h"

#include "Settings.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

namespace app {
namespace {

// Lets one copy per settings file run and passes later copies' requests to it. Claim takes the
// lock and then listens on the socket; HandOver probes the same lock and, when it is held,
// connects, sends one encoded message and disconnects. The disconnect marks the end of the
// message, upon which the running copy decodes it and emits its signals. Both sides derive their
// file names from BasePath, so they meet only when name, runtime folder and settings path agree.
constexpr int kConnectMs = 500;
// Paths of up to 4095 bytes each, percent-encoded; a longer message is cut.
constexpr qsizetype kMaxMessage = 4 << 20;

}  // namespace

SingleInstance::SingleInstance(const QString &name, QObject *parent) : QObject(parent), name_(name) {}

SingleInstance::~SingleInstance() {
    if (server_)
        server_->close();
}

QString SingleInstance::BasePath(const QString &name) {
    QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (dir.isEmpty())
        dir = QDir::tempPath();
    // Twelve hex digits of the hash stand in for the whole settings path, which keeps the name
    // short; a local socket's path has a tight length limit.
    const QByteArray key =
        QCryptographicHash::hash(SettingsPath(name).toUtf8(), QCryptographicHash::Sha1).toHex().left(12);
    return dir + u'/' + name + u'-' + QString::fromLatin1(key);
}

bool SingleInstance::Claim() {
    const QString base = BasePath(name_);
    lock_ = std::make_unique<QLockFile>(base + QStringLiteral(".lock"));
    // With 0 the lock does not go stale by age, however long this copy runs; one left by a process
    // that has died can still be taken over.
    lock_->setStaleLockTime(0);
    if (!lock_->tryLock(0)) {
        lock_.reset();
        return false;
    }
    // The lock is ours, so a socket file left behind is stale.
    const QString socket = base + QStringLiteral(".sock");
    // Must come before listen, which fails when the socket file already exists.
    QLocalServer::removeServer(socket);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, [this] {
        // One signal can stand for several waiting connections, so all of them are fetched.
        while (QLocalSocket *peer = server_->nextPendingConnection()) {
            // The message ends when the other copy disconnects.
            auto *buffer = new QByteArray;
            connect(peer, &QLocalSocket::readyRead, peer, [peer, buffer] {
                if (buffer->size() < kMaxMessage)
                    buffer->append(peer->readAll());
            });
            connect(peer, &QLocalSocket::disconnected, this, [this, peer, buffer] {
                // Picks up bytes that are still unread when the connection closes.
                buffer->append(peer->readAll());
                bool valid = false;
                const QStringList paths = Decode(*buffer, &valid);
                delete buffer;
                peer->deleteLater();
                // The window is raised whatever the message held; paths follow only from a valid
                // "open" message that names some.
                emit raiseRequested();
                if (valid && !paths.isEmpty())
                    emit openRequested(paths);
            });
        }
    });
    server_->listen(socket);
    return true;
}

bool SingleInstance::RaiseOther(const QString &name) {
    return HandOver(name, {});
}

QByteArray SingleInstance::Encode(const QStringList &paths) {
    QByteArray out = paths.isEmpty() ? QByteArrayLiteral("raise\n") : QByteArrayLiteral("open\n");
    // Encoding turns a line break inside a file name into %0A, so a raw one can only separate
    // paths; "/a b" is sent as "/a%20b".
    for (const QString &path : paths) out += QFile::encodeName(path).toPercentEncoding("/") + '\n';
    return out;
}

QStringList SingleInstance::Decode(const QByteArray &message, bool *valid) {
    QList<QByteArray> lines = message.split('\n');
    *valid = !lines.isEmpty() && (lines[0] == "raise" || lines[0] == "open");
    QStringList paths;
    if (!*valid || lines[0] != "open")
        return paths;
    for (qsizetype i = 1; i < lines.size(); ++i)
        if (!lines[i].isEmpty())
            paths << QFile::decodeName(QByteArray::fromPercentEncoding(lines[i]));
    return paths;
}

bool SingleInstance::HandOver(const QString &name, const QStringList &paths) {
    const QString base = BasePath(name);
    QLockFile probe(base + QStringLiteral(".lock"));
    probe.setStaleLockTime(0);
    // Getting the lock proves that no other copy holds it; it is released at once so that this
    // copy can claim it afterwards.
    if (probe.tryLock(0)) {
        probe.unlock();
        return false;
    }
    QLocalSocket socket;
    socket.connectToServer(base + QStringLiteral(".sock"));
    if (socket.waitForConnected(kConnectMs)) {
        socket.write(Encode(paths));
        // The waits do the sending without an event loop. Each is limited to 500 ms, so
        // connecting, writing and disconnecting take about 1.5 s at most.
        socket.waitForBytesWritten(kConnectMs);
        socket.disconnectFromServer();
        // The socket may already be closed at this point, and then there is nothing to wait for.
        if (socket.state() != QLocalSocket::UnconnectedState)
            socket.waitForDisconnected(kConnectMs);
    }
    return true;
}

}  // namespace app
