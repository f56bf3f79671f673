/*
 * Wraps each worker callback in a heap-allocated Qt event and posts it to one receiver from the
 * worker thread; every hook goes through PostEvent, and Post decodes its text first and drops the
 * message once detached.
 */
#include "SessionEvent.h"

#include <QCoreApplication>
#include <memory>

void CWizardEvents::PostEvent(CWorkerEvent* event) {
    // Held here so that an event made after Detach is deleted rather than leaked; Qt's queue owns
    // it after release.
    std::unique_ptr<CWorkerEvent> owned(event);
    QObject* receiver = receiver_.load();
    handOver_.fetch_add(1, std::memory_order_release);
    if (receiver) QCoreApplication::postEvent(receiver, owned.release());
}

void CWizardEvents::Post(uint32_t message, uintptr_t wParam, intptr_t lParam, std::string text) {
    if (!receiver_.load()) return;
    // Box texts are not guaranteed to be UTF-8; Latin-1 never fails to decode.
    QString decoded = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    // An invalid UTF-8 byte such as a lone 0xE9 decodes to U+FFFD, so the raw bytes are read again
    // as Latin-1.
    if (decoded.contains(QChar::ReplacementCharacter))
        decoded = QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
    PostEvent(new CSessionEvent(message, wParam, lParam, std::move(decoded)));
}

void CWizardEvents::OnStep(const StepEvent& step) {
    PostEvent(new CStepEvent(step));
}

void CWizardEvents::OnDataProgress(const DataProgressEvent& progress) {
    PostEvent(new CDataProgressEvent(progress));
}

void CWizardEvents::OnSyncAttempt(int attempt, int maxAttempts) {
    PostEvent(new CSyncAttemptEvent({attempt, maxAttempts}));
}

void CWizardEvents::OnResult(const ResultEvent& result) {
    PostEvent(new CResultEvent(result));
}
