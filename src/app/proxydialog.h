#pragma once

#include "platform/proxyauth.h"

#include <QDialog>

#include <qcoro/qcorotask.h>

#include <optional>

class QCheckBox;
class QDialogButtonBox;
class QLineEdit;

// The window's question when a proxy asks who the user is: a small dialog over the window, modal
// to it, keyboard first (the user name field has the focus, Return is OK, Escape is Cancel). The
// proxy's host and realm are the network's text and are shown as plain text only.
class ProxyDialog : public QDialog {
    Q_OBJECT
public:
    // `userName` fills the field when asking again after a refusal.
    ProxyDialog(const proxyauth::Challenge& challenge, const QString& userName, QWidget* parent);

    proxyauth::Credential credential() const;
    bool remember() const;

private:
    QLineEdit* m_user = nullptr;
    QLineEdit* m_password = nullptr;
    QCheckBox* m_remember = nullptr;
    QDialogButtonBox* m_buttons = nullptr;
};

struct ProxyAnswer {
    proxyauth::Credential credential;
    bool remember = false;
};

// Shows the dialog over `window` without blocking it (no event loop of its own) and resolves
// once the user has answered: none for Cancel. A dialog that goes with its window never resolves.
QCoro::Task<std::optional<ProxyAnswer>>
askForProxyCredential(QWidget* window, proxyauth::Challenge challenge, QString userName);
