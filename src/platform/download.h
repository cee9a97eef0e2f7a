#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

// Told after each chunk has been handed to the file: the bytes received so far, and the length
// the server announced, if any.
using DownloadProgress = std::function<void(qint64 received, std::optional<qint64> announced)>;

// Streams the body at `address` into `targetFile` and returns its SHA-256 in lower-case hex.
// A file left at targetFile by an earlier download is removed first, whatever the response; a
// status other than 200 then throws HttpStatusError. Each chunk is written and hashed on a worker
// thread, one at a time, while the next one arrives, so neither the disk nor the hash holds up
// the UI thread and memory does not grow with the file. A body that breaks off after some bytes
// is taken up again as resume.h says; the digest always covers the file as it ends up. On
// failure the bytes received so far stay in the file; the next download removes them. Progress
// counts the bytes in the file; it falls back to 0 only when the download starts again from zero.
QCoro::Task<QByteArray> downloadToFile(QUrl address, QString targetFile, DownloadProgress progress);
