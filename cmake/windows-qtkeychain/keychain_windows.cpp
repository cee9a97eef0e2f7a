// The jobs of QtKeychain's keychain.h (Debian's 0.13 headers) over Windows' Credential Manager,
// for the MinGW-w64 build: Debian's source package cannot be fetched here, and the program uses
// no more than one entry's reading, writing and deleting. Each entry is what QtKeychain's own
// Windows build writes, so a vcpkg build and this one find each other's: a generic credential
// whose target name is the job's key, its blob the secret's bytes. Never a plain-text fallback.
#include <qt6keychain/keychain.h>

#include <QByteArray>
#include <QMetaObject>
#include <QString>

#include <utility>

#include <windows.h>
// After windows.h, which it needs.
#include <wincred.h>

namespace QKeychain {

class JobPrivate {
public:
    enum class Kind { Read, Write, Delete };

    JobPrivate(Kind k, QString s)
        : kind(k)
        , service(std::move(s)) {}

    Kind kind;
    QString service;
    QString key;
    QByteArray data;
    Error error = NoError;
    QString errorString;
    bool autoDelete = true;
    bool insecureFallback = false;
    QSettings* settings = nullptr;
};

namespace {

const wchar_t* wide(const QString& text) {
    return reinterpret_cast<const wchar_t*>(text.utf16());
}

QString windowsError(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    QString message = length > 0 ? QString::fromWCharArray(text, int(length)).trimmed()
                                 : QStringLiteral("Windows error %1").arg(code);
    if (text) {
        LocalFree(text);
    }
    return message;
}

} // namespace

Job::Job(JobPrivate* q, QObject* parent)
    : QObject(parent)
    , d(q) {}

Job::~Job() {
    SecureZeroMemory(d->data.data(), size_t(d->data.size()));
    delete d;
}

QSettings* Job::settings() const {
    return d->settings;
}

void Job::setSettings(QSettings* settings) {
    d->settings = settings;
}

void Job::start() {
    // As QtKeychain does: the job runs in a later turn, so finished() is never missed.
    QMetaObject::invokeMethod(this, "doStart", Qt::QueuedConnection);
}

QString Job::service() const {
    return d->service;
}

Error Job::error() const {
    return d->error;
}

QString Job::errorString() const {
    return d->errorString;
}

bool Job::autoDelete() const {
    return d->autoDelete;
}

void Job::setAutoDelete(bool autoDelete) {
    d->autoDelete = autoDelete;
}

bool Job::insecureFallback() const {
    return d->insecureFallback;
}

void Job::setInsecureFallback(bool insecureFallback) {
    // Kept for callers that read it back; nothing is ever stored outside the Credential Manager.
    d->insecureFallback = insecureFallback;
}

QString Job::key() const {
    return d->key;
}

void Job::setKey(const QString& key) {
    d->key = key;
}

void Job::emitFinished() {
    emit finished(this);
    if (d->autoDelete) {
        deleteLater();
    }
}

void Job::emitFinishedWithError(Error error, const QString& errorString) {
    setError(error);
    setErrorString(errorString);
    emitFinished();
}

void Job::doStart() {
    scheduledStart();
}

void Job::setError(Error error) {
    d->error = error;
}

void Job::setErrorString(const QString& errorString) {
    d->errorString = errorString;
}

void Job::scheduledStart() {
    switch (d->kind) {
    case JobPrivate::Kind::Read: {
        PCREDENTIALW credential = nullptr;
        if (!CredReadW(wide(d->key), CRED_TYPE_GENERIC, 0, &credential)) {
            const DWORD code = GetLastError();
            if (code == ERROR_NOT_FOUND) {
                emitFinishedWithError(EntryNotFound, QStringLiteral("Password entry not found"));
            } else {
                emitFinishedWithError(OtherError, windowsError(code));
            }
            return;
        }
        d->data = QByteArray(reinterpret_cast<const char*>(credential->CredentialBlob),
                             qsizetype(credential->CredentialBlobSize));
        SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
        CredFree(credential);
        emitFinished();
        return;
    }
    case JobPrivate::Kind::Write: {
        if (d->data.size() > CRED_MAX_CREDENTIAL_BLOB_SIZE) {
            emitFinishedWithError(OtherError,
                                  QStringLiteral("The secret is larger than the %1 bytes Windows' "
                                                 "Credential Manager holds")
                                      .arg(CRED_MAX_CREDENTIAL_BLOB_SIZE));
            return;
        }
        CREDENTIALW credential{};
        credential.Type = CRED_TYPE_GENERIC;
        credential.TargetName = const_cast<wchar_t*>(wide(d->key));
        credential.CredentialBlob = reinterpret_cast<LPBYTE>(d->data.data());
        credential.CredentialBlobSize = DWORD(d->data.size());
        // As QtKeychain: the entry goes with the user's roaming profile.
        credential.Persist = CRED_PERSIST_ENTERPRISE;
        if (!CredWriteW(&credential, 0)) {
            emitFinishedWithError(OtherError, windowsError(GetLastError()));
            return;
        }
        emitFinished();
        return;
    }
    case JobPrivate::Kind::Delete:
        if (!CredDeleteW(wide(d->key), CRED_TYPE_GENERIC, 0)) {
            const DWORD code = GetLastError();
            if (code == ERROR_NOT_FOUND) {
                emitFinishedWithError(EntryNotFound, QStringLiteral("Password entry not found"));
            } else {
                emitFinishedWithError(CouldNotDeleteEntry, windowsError(code));
            }
            return;
        }
        emitFinished();
        return;
    }
}

ReadPasswordJob::ReadPasswordJob(const QString& service, QObject* parent)
    : Job(new JobPrivate(JobPrivate::Kind::Read, service), parent) {}

ReadPasswordJob::~ReadPasswordJob() = default;

QByteArray ReadPasswordJob::binaryData() const {
    return d->data;
}

QString ReadPasswordJob::textData() const {
    return QString::fromUtf8(d->data);
}

WritePasswordJob::WritePasswordJob(const QString& service, QObject* parent)
    : Job(new JobPrivate(JobPrivate::Kind::Write, service), parent) {}

WritePasswordJob::~WritePasswordJob() = default;

void WritePasswordJob::setBinaryData(const QByteArray& data) {
    d->data = data;
}

void WritePasswordJob::setTextData(const QString& data) {
    d->data = data.toUtf8();
}

DeletePasswordJob::DeletePasswordJob(const QString& service, QObject* parent)
    : Job(new JobPrivate(JobPrivate::Kind::Delete, service), parent) {}

DeletePasswordJob::~DeletePasswordJob() = default;

} // namespace QKeychain
