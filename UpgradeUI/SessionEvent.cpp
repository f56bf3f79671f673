#include "SessionEvent.h"

#include <QCoreApplication>

void CWizardEvents::Post(uint32_t message, uintptr_t wParam, intptr_t lParam, std::string text) {
    QObject* receiver = receiver_.load();
    if (!receiver) return;
    // Box texts are not guaranteed to be UTF-8; Latin-1 never fails to decode.
    QString decoded = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    if (decoded.contains(QChar::ReplacementCharacter))
        decoded = QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
    QCoreApplication::postEvent(receiver,
                                new CSessionEvent(message, wParam, lParam, std::move(decoded)));
}
