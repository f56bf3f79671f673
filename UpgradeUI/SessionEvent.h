// The worker's messages and typed hooks as Qt events: the sink posts them to
// the sheet, which handles the connect outcome and forwards the rest to the
// active page.
#pragma once

#include <QEvent>
#include <QString>
#include <atomic>
#include <cstdint>

#include "SessionEvents.h"

class QObject;

// Event types of the typed hooks, just above the six messages' numbers.
constexpr uint32_t kStepEventType = 0x8070;
constexpr uint32_t kDataProgressEventType = 0x8071;
constexpr uint32_t kSyncAttemptEventType = 0x8072;
constexpr uint32_t kResultEventType = 0x8073;

// Anything the worker sends; the sheet forwards a copy to the active page.
class CWorkerEvent : public QEvent {
  public:
    using QEvent::QEvent;
    virtual CWorkerEvent* Clone() const = 0;

    static bool IsWorkerEvent(QEvent::Type type) {
        const auto t = static_cast<uint32_t>(type);
        return (t >= WM_APP_STATUS && t <= WM_APP_BURN_START) ||
               (t >= kStepEventType && t <= kResultEventType);
    }
};

// One of the six messages.
class CSessionEvent : public CWorkerEvent {
  public:
    CSessionEvent(uint32_t message, uintptr_t wParam, intptr_t lParam, QString text)
        : CWorkerEvent(static_cast<QEvent::Type>(message)),
          wParam_(wParam),
          lParam_(lParam),
          text_(std::move(text)) {}

    uint32_t Message() const { return static_cast<uint32_t>(type()); }
    uintptr_t WParam() const { return wParam_; }
    intptr_t LParam() const { return lParam_; }
    const QString& Text() const { return text_; }
    CSessionEvent* Clone() const override {
        return new CSessionEvent(Message(), wParam_, lParam_, text_);
    }

    static bool IsSessionMessage(QEvent::Type type) {
        const auto t = static_cast<uint32_t>(type);
        return t >= WM_APP_STATUS && t <= WM_APP_BURN_START;
    }

  private:
    uintptr_t wParam_;
    intptr_t lParam_;
    QString text_;
};

struct SyncAttemptEvent {
    int attempt = 0;  // from 1
    int maxAttempts = 0;
};

// One typed hook's value.
template <typename T, uint32_t kType>
class CTypedEvent : public CWorkerEvent {
  public:
    explicit CTypedEvent(const T& value)
        : CWorkerEvent(static_cast<QEvent::Type>(kType)), value_(value) {}
    const T& Value() const { return value_; }
    CTypedEvent* Clone() const override { return new CTypedEvent(value_); }
    static bool Is(const QEvent* event) {
        return event->type() == static_cast<QEvent::Type>(kType);
    }

  private:
    T value_;
};

using CStepEvent = CTypedEvent<StepEvent, kStepEventType>;
using CDataProgressEvent = CTypedEvent<DataProgressEvent, kDataProgressEventType>;
using CSyncAttemptEvent = CTypedEvent<SyncAttemptEvent, kSyncAttemptEventType>;
using CResultEvent = CTypedEvent<ResultEvent, kResultEventType>;

// Posts everything the worker sends to one receiver. It runs on the worker
// thread; QCoreApplication::postEvent is safe from there and never waits.
class CWizardEvents : public SessionEvents {
  public:
    explicit CWizardEvents(QObject* receiver) : receiver_(receiver) {}
    void Post(uint32_t message, uintptr_t wParam, intptr_t lParam, std::string text) override;
    void OnStep(const StepEvent& step) override;
    void OnDataProgress(const DataProgressEvent& progress) override;
    void OnSyncAttempt(int attempt, int maxAttempts) override;
    void OnResult(const ResultEvent& result) override;
    // After this nothing more is posted (the receiver is going away).
    void Detach() { receiver_.store(nullptr); }
    // Called on the GUI thread before any event is read. Qt's queue hands a
    // worker's event over under a lock that ThreadSanitizer cannot see in an
    // uninstrumented Qt; this pairs with the count taken when posting so that
    // the hand-over is visible to it. One atomic load per event.
    static void Received() { (void)handOver_.load(std::memory_order_acquire); }

  private:
    void PostEvent(CWorkerEvent* event);

    std::atomic<QObject*> receiver_;
    static inline std::atomic<uint32_t> handOver_{0};
};
