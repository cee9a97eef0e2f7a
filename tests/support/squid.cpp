#include "support/squid.h"

#include "support/wait.h"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#if defined(Q_OS_LINUX)
#include <crypt.h>
#endif

namespace testing_support {
namespace {

const QString kSquid = QStringLiteral("/usr/sbin/squid");
const QString kHelpers = QStringLiteral("/usr/lib/squid/");

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

// An htpasswd line for basic_ncsa_auth: the password as SHA-512 crypt, which it takes.
QByteArray htpasswdLine(const QByteArray& user, const QByteArray& password) {
#if defined(Q_OS_LINUX)
    struct crypt_data data = {};
    const char* hashed = crypt_r(password.constData(), "$6$velmartest$", &data);
    return user + ':' + QByteArray(hashed ? hashed : "*") + '\n';
#else
    Q_UNUSED(password);
    return user + ":*\n";
#endif
}

quint16 freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

bool accepts(quint16 port) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(200);
}

} // namespace

std::optional<QString> SquidProxy::unavailable() {
#if !defined(Q_OS_LINUX)
    return QStringLiteral("Squid runs beside the tests on Linux only");
#else
    if (!QFileInfo(kSquid).isExecutable()) {
        return QStringLiteral("Squid is not installed (scripts/deps installs Debian's squid)");
    }
    for (const char* helper : {"basic_ncsa_auth", "digest_file_auth", "ntlm_fake_auth"}) {
        if (!QFileInfo(kHelpers + QLatin1String(helper)).isExecutable()) {
            return QStringLiteral("Squid's helper %1 is missing").arg(QLatin1String(helper));
        }
    }
    return std::nullopt;
#endif
}

SquidProxy::SquidProxy(QByteArray user, QByteArray password, QByteArray realm, QStringList hosts)
    : m_user(std::move(user))
    , m_password(std::move(password))
    , m_realm(std::move(realm))
    , m_hosts(std::move(hosts)) {}

SquidProxy::~SquidProxy() {
    stop();
}

QByteArray SquidProxy::address() const {
    return "http://127.0.0.1:" + QByteArray::number(m_port);
}

void SquidProxy::stop() {
    if (!m_process) {
        return;
    }
    m_process->terminate();
    if (!m_process->waitForFinished(10000)) {
        m_process->kill();
        m_process->waitForFinished(5000);
    }
    m_process.reset();
}

std::optional<QString> SquidProxy::start(Scheme scheme) {
    stop();
    if (!m_folder.isValid()) {
        return QStringLiteral("no temporary folder for Squid");
    }
    if (m_port == 0) {
        m_port = freePort();
    }
    m_scheme = scheme;
    const QString dir = m_folder.path();
    QByteArray hosts;
    for (const QString& host : std::as_const(m_hosts)) {
        hosts += "127.0.0.1 " + host.toUtf8() + '\n';
    }
    if (!writeFile(dir + QStringLiteral("/hosts"), hosts) ||
        !writeFile(dir + QStringLiteral("/passwd"), htpasswdLine(m_user, m_password)) ||
        !writeFile(dir + QStringLiteral("/digest"), m_user + ':' + m_password + '\n')) {
        return QStringLiteral("cannot write Squid's files in %1").arg(dir);
    }
    const QByteArray d = dir.toUtf8();
    QByteArray auth;
    switch (scheme) {
    case Scheme::Basic:
        auth = "auth_param basic program " + kHelpers.toUtf8() + "basic_ncsa_auth " + d +
               "/passwd\nauth_param basic realm " + m_realm +
               "\nauth_param basic children 2 startup=1\n";
        break;
    case Scheme::Digest:
        auth = "auth_param digest program " + kHelpers.toUtf8() + "digest_file_auth " + d +
               "/digest\nauth_param digest realm " + m_realm +
               "\nauth_param digest children 2 startup=1\n";
        break;
    case Scheme::Ntlm:
        auth = "auth_param ntlm program " + kHelpers.toUtf8() +
               "ntlm_fake_auth\nauth_param ntlm children 2 startup=1\n";
        break;
    }
    const QByteArray config = "http_port 127.0.0.1:" + QByteArray::number(m_port) +
                              "\n"
                              "pid_filename " +
                              d +
                              "/squid.pid\n"
                              "cache_log " +
                              d +
                              "/cache.log\n"
                              "logformat velmar %>Hs %un %ru %{Proxy-Authorization}>h\n"
                              "access_log stdio:" +
                              d +
                              "/access.log velmar\n"
                              "cache_store_log none\n"
                              "coredump_dir " +
                              d +
                              "\n"
                              "cache deny all\n"
                              "cache_mem 8 MB\n"
                              "digest_generation off\n"
                              "pinger_enable off\n"
                              "icp_port 0\n"
                              "htcp_port 0\n"
                              "netdb_filename none\n"
                              "visible_hostname velmar-test-proxy\n"
                              "hosts_file " +
                              d +
                              "/hosts\n"
                              "dns_nameservers 127.0.0.1\n"
                              "connect_timeout 10 seconds\n"
                              "shutdown_lifetime 0 seconds\n" +
                              auth +
                              "acl signedIn proxy_auth REQUIRED\n"
                              "http_access allow signedIn\n"
                              "http_access deny all\n";
    if (!writeFile(dir + QStringLiteral("/squid.conf"), config)) {
        return QStringLiteral("cannot write Squid's configuration in %1").arg(dir);
    }
    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->start(
        kSquid, {QStringLiteral("-N"), QStringLiteral("-f"), dir + QStringLiteral("/squid.conf")});
    if (!m_process->waitForStarted(10000)) {
        return QStringLiteral("Squid did not start: %1").arg(m_process->errorString());
    }
    if (!waitUntil([&] { return accepts(m_port) || m_process->state() == QProcess::NotRunning; },
                   20000) ||
        m_process->state() == QProcess::NotRunning) {
        QFile cacheLog(dir + QStringLiteral("/cache.log"));
        cacheLog.open(QIODevice::ReadOnly);
        return QStringLiteral("Squid did not come up on port %1: %2 %3")
            .arg(m_port)
            .arg(QString::fromUtf8(m_process->readAll()),
                 QString::fromUtf8(cacheLog.readAll().right(2000)));
    }
    return std::nullopt;
}

QList<SquidProxy::Logged> SquidProxy::log() const {
    QList<Logged> entries;
    QFile file(m_folder.path() + QStringLiteral("/access.log"));
    if (!file.open(QIODevice::ReadOnly)) {
        return entries;
    }
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 4) {
            continue;
        }
        Logged entry;
        entry.status = fields[0].toInt();
        entry.user = fields[1] == "-" ? QByteArray() : fields[1];
        entry.target = fields[2];
        const QByteArray authorization = QByteArray::fromPercentEncoding(fields[3]);
        if (authorization != "-") {
            const qsizetype space = authorization.indexOf(' ');
            entry.scheme = authorization.left(space);
            if (entry.scheme.compare("Basic", Qt::CaseInsensitive) == 0) {
                const QByteArray pair = QByteArray::fromBase64(authorization.mid(space + 1));
                entry.basicPassword = pair.mid(pair.indexOf(':') + 1);
            }
        }
        entries.append(entry);
    }
    return entries;
}

int SquidProxy::tunnels() const {
    int count = 0;
    for (const Logged& entry : log()) {
        count += entry.status == 200 ? 1 : 0;
    }
    return count;
}

int SquidProxy::refusals() const {
    int count = 0;
    for (const Logged& entry : log()) {
        count += entry.status == 407 && !entry.user.isEmpty() ? 1 : 0;
    }
    return count;
}

} // namespace testing_support
