// The worker's six messages and the sink that carries them to a front end.
// The numbers stay those of the wizard's window messages (WM_APP + 100..105)
// so every front end speaks the same vocabulary.
#pragma once

#include <cstdint>
#include <string>

constexpr uint32_t WM_APP_BASE = 0x8000;
// text: a status line (also logged by the receiver). wParam, lParam 0.
constexpr uint32_t WM_APP_STATUS = 0x8064;
// text: a log line (library line or result text). wParam, lParam 0.
constexpr uint32_t WM_APP_LOG = 0x8065;
// wParam: percentage 0..100.
constexpr uint32_t WM_APP_PROGRESS = 0x8066;
// wParam: 1 when connect and query succeeded, else 0.
constexpr uint32_t WM_APP_CONNECT_DONE = 0x8067;
// wParam: 1 when the job failed; lParam: 1 when a cancel was requested.
constexpr uint32_t WM_APP_JOB_DONE = 0x8068;
// The burn is about to start; the front end must not let the user close.
constexpr uint32_t WM_APP_BURN_START = 0x8069;

// Receives the worker's messages. Post is called on the worker thread (and
// occasionally on the caller's thread); it must only queue or print, never wait
// for the receiver's thread, and never call back into the session. The text is
// moved to the receiver, which owns it from then on.
class SessionEvents {
  public:
    virtual ~SessionEvents() = default;
    virtual void Post(uint32_t message, uintptr_t wParam, intptr_t lParam, std::string text) = 0;
};
