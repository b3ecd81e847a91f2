// main.h - the engine session shared by the exports (module "MAIN").
//
// What this module offers the others:
// - MainSession(): the session state (open flag, default rate, robust flag, temporary directory).
// - MainCallFrame(module, failureStatus, body[, undo]): the call frame of an export. It resets the
//   record, runs body in a guard frame, on failure runs undo and reports failureStatus, clears the
//   stop code and returns rootCode. Called from inside an application callback of another engine
//   call, a failure unwinds that outer call once the callback has returned.
#ifndef CORINSTL_MAIN_H
#define CORINSTL_MAIN_H

#include "rc.h"

#include <corinstl.h>

#include <cstdint>
#include <type_traits>

struct MainSessionState {
    int32_t sessionOpen = 0;
    uint32_t defaultBaud = 0;
    int32_t robustOff = 0;
    char tempDir[260] = {};
    bool ownTempDir = false;  // tempDir is a private directory of the engine, removed at CiExit
    CiCallback errorCallback = nullptr;
    uintptr_t errorUser = 0;
    CiCallback statusCallback = nullptr;
    uintptr_t statusUser = 0;
};

MainSessionState &MainSession();

// Runs `undo` and the failure status after an unwound body; see the header comment.
CiResult MainFinishFrame(const char *module, uint32_t failureStatus, bool failed, bool wasArmed,
                         void (*undo)(void *), void *undoContext);

template <class Body, class Undo>
CiResult MainCallFrame(const char *module, uint32_t failureStatus, Body &&body, Undo &&undo) {
    RcState *record = RcCurrent();
    RcReset(record);
    bool wasArmed = record->guardArmed != 0;
    bool failed = RcTry(body);
    using UndoType = std::remove_reference_t<Undo>;
    auto runUndo = [](void *context) { (*static_cast<UndoType *>(context))(); };
    return MainFinishFrame(module, failureStatus, failed, wasArmed, runUndo,
                           const_cast<void *>(static_cast<const void *>(&undo)));
}

template <class Body>
CiResult MainCallFrame(const char *module, uint32_t failureStatus, Body &&body) {
    auto nothing = [] {};
    return MainCallFrame(module, failureStatus, body, nothing);
}

#endif
