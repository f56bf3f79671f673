// The worker's messages as Qt events: the sink posts them to the sheet, which
// handles the connect outcome and forwards the rest to the active page.
#pragma once

#include <QEvent>
#include <QString>
#include <atomic>
#include <cstdint>

#include "SessionEvents.h"

class QObject;

class CSessionEvent : public QEvent {
  public:
    CSessionEvent(uint32_t message, uintptr_t wParam, intptr_t lParam, QString text)
        : QEvent(static_cast<QEvent::Type>(message)),
          wParam_(wParam),
          lParam_(lParam),
          text_(std::move(text)) {}

    uint32_t Message() const { return static_cast<uint32_t>(type()); }
    uintptr_t WParam() const { return wParam_; }
    intptr_t LParam() const { return lParam_; }
    const QString& Text() const { return text_; }
    CSessionEvent* Copy() const { return new CSessionEvent(Message(), wParam_, lParam_, text_); }

    static bool IsSessionMessage(QEvent::Type type) {
        const auto t = static_cast<uint32_t>(type);
        return t >= WM_APP_STATUS && t <= WM_APP_BURN_START;
    }

  private:
    uintptr_t wParam_;
    intptr_t lParam_;
    QString text_;
};

// Posts every worker message to one receiver. Post runs on the worker thread;
// QCoreApplication::postEvent is safe from there and never waits.
class CWizardEvents : public SessionEvents {
  public:
    explicit CWizardEvents(QObject* receiver) : receiver_(receiver) {}
    void Post(uint32_t message, uintptr_t wParam, intptr_t lParam, std::string text) override;
    // After this nothing more is posted (the receiver is going away).
    void Detach() { receiver_.store(nullptr); }

  private:
    std::atomic<QObject*> receiver_;
};
