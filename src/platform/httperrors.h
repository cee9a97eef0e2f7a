#pragma once

#include "platform/errors.h"

#include <QString>

#include <utility>

// The request could not be made or the transfer broke: name resolution, connection, TLS, a
// refused or too long redirect chain, a body cut short. The message names the address.
class NetworkError : public AppError {
public:
    explicit NetworkError(QString message, bool worthRetrying = true, bool wentQuiet = false)
        : AppError(std::move(message))
        , m_worthRetrying(worthRetrying)
        , m_wentQuiet(wentQuiet) {}
    // False when a new try would meet the same refusal: a certificate, a redirect rule, a bad
    // developer setting.
    bool worthRetrying() const noexcept { return m_worthRetrying; }
    // The server sent nothing for the idle time-out.
    bool wentQuiet() const noexcept { return m_wentQuiet; }

private:
    bool m_worthRetrying;
    bool m_wentQuiet;
};

// A collected body longer than its caller accepts. The message names the address.
class ResponseTooLargeError : public NetworkError {
public:
    using NetworkError::NetworkError;
};

// The package server answered with a status other than 200. The message is the reason phrase
// alone, as the user reads it.
class HttpStatusError : public AppError {
public:
    HttpStatusError(int status, QString reasonPhrase)
        : AppError(std::move(reasonPhrase))
        , m_status(status) {}
    int status() const noexcept { return m_status; }

private:
    int m_status;
};

// A package address that would fetch code in the clear.
class InsecureUrlError : public AppError {
public:
    using AppError::AppError;
};

// The downloaded package is not the one the manifest describes.
class PackageIntegrityError : public AppError {
public:
    using AppError::AppError;
};

// The manifest is not JSON, not an object, or lacks a member of the right type.
class ManifestError : public AppError {
public:
    using AppError::AppError;
};

// The standard reason phrase of an HTTP status code, or "HTTP <code>" for one without.
QString standardReasonPhrase(int status);
