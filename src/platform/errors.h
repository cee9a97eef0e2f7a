#pragma once

#include <QString>

#include <exception>
#include <string>

// Every failure in a workflow is one of these, thrown and caught by the workflow's one handler.
// The message is what the user reads, so it is kept as QString and never re-encoded.
class AppError : public std::exception {
public:
    explicit AppError(QString message)
        : m_message(std::move(message))
        , m_utf8(m_message.toStdString()) {}
    const char* what() const noexcept override { return m_utf8.c_str(); }
    const QString& message() const noexcept { return m_message; }

private:
    QString m_message;
    std::string m_utf8;
};

// The operating system has no host folders for us.
class UnsupportedError : public AppError {
public:
    using AppError::AppError;
};

// A required environment variable is not set.
class MissingValueError : public AppError {
public:
    using AppError::AppError;
};

// A file or folder could not be read, written, created or removed.
class FileSystemError : public AppError {
public:
    using AppError::AppError;
};

// The text form of any error, as the screen and the diagnostics show it.
QString errorText(const std::exception& error);
