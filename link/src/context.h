// context.h - the link context: everything one link keeps, laid out inside the caller's block of
// ZEMKO_CONTEXT_SIZE bytes, and the internal interfaces the layers offer each other.
//
// Layers and their files (each owns the fields marked with its name):
//   session   session.cpp   exports of the frame, operation bracket, session reset, abort signalling
//   output    output.cpp    message table, output router, OEM code page conversion
//   port      port.cpp      device, reader thread, raw reads and writes (linerate.cpp: line rate)
//   portmap   portmap.cpp   COMn -> device node
//   protocol  protocol.cpp  client primitives, server parser and its mode commands, ZemkoDirect
//   robust    robust.cpp    checksummed packets
//   transfer  transfer.cpp  file transfer both ways
//   commands  commands.cpp  remote file commands of the client
//   server    server.cpp    server handlers of the file commands (roots.cpp: serving roots)
//
// Two threads use a context: the caller's thread runs the exports, the reader thread serves the peer
// while no operation runs. They are kept apart by the `busy` flag (taken with a test-and-set) and
// by the reader's event mask, not by locks; the fields both touch are atomics. Every other field
// of the port, protocol, transfer and robust layers belongs to whoever holds `busy`, and `holder`
// says who that is: an operation, a negotiation outside an operation (ZemkoNegotiate), or the
// reader's poll. The poll's own read of a command's first byte fails for nobody: it records no
// abort type, reports no lost line and leaves no failed operation behind.
#ifndef ZEMKO_CONTEXT_H
#define ZEMKO_CONTEXT_H

#include "zemko.h"

#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "roots.h"

namespace zemko {

constexpr size_t kPathMax = 260;         // longest path the protocol carries
constexpr size_t kArgSize = 256;         // argument buffers: 255 characters and the terminator
constexpr size_t kPacketMax = 1024;      // robust payload and buffer size
constexpr size_t kReadAheadSize = 4096;  // port read-ahead: a driver input queue's worth
constexpr char kMarker[16] = "CORVANIS ZEMKO";

// Bits of the flags word.
enum Flag : uint32_t {
    kFlagStatusTexts = 0x0001,   // from ZemkoInit: status texts wanted
    kFlagEndNotes = 0x0002,      // from ZemkoInit: session-end notes wanted
    kFlagAbortPending = 0x0004,  // an abort was requested for the running operation
    kFlagBusy = 0x0008,          // an operation or the server parser owns the port
    kFlagPlainReceive = 0x0010,  // a plain-mode file receive waits for its first block
    kFlagNameBlock = 0x0020,     // the file-name block is being sent or was just received
    kFlagNameTooLong = 0x0040,   // a received file name was too long
    kFlagRemoteExit = 0x0080,    // the peer sent the exit command
    kFlagServing = 0x0100,       // with kFlagBusy: the server parser holds the port for one command
    kFlagSizeOnly = 0x0400,      // size-only transfer
    kFlagInitPending = 0x0800,   // ZemkoInit has not completed
    kFlagBufferedSend = 0x2000,  // a buffered robust send is open
    kFlagsCaller = kFlagStatusTexts | kFlagEndNotes,
};

// Output channels (Emit); 0x0500 and 0x0600 are the raw trace of the port layer.
enum Channel : uint16_t {
    kChanEcho = 0x0100,
    kChanSent = 0x0200,
    kChanRawMask = 0x0400,
    kChanRawIn = 0x0500,
    kChanRawOut = 0x0600,
    kChanReply = 0x0800,
    kChanSession = 0x1000,
    kChanTransfer = 0x2000,
    kChanDiag = 0x4000,
};

// Server parser states.
enum ParseState : uint16_t {
    kParseIdle = 0,
    kParseEsc = 1,
    kParseLetter = 2,
    kParseFirstArg = 4,
    kParseSecondArg = 8,
    kParseCommand = 0x10,
    kParseTooLong = 0x2000,
    kParseTimedOut = 0x4000,
    kParseDone = 0x8000,
};

// Who holds the port and its read-ahead while `busy` is set: exactly one of an operation (also the
// short holds of ZemkoDirect and the setting exports), a negotiation outside an operation, or the
// reader's poll, which either reads the first byte of a command or runs the parser on it.
enum Holder : uint8_t {
    kHoldNone = 0,
    kHoldOperation = 1,
    kHoldNegotiation = 2,
    kHoldPollRead = 3,  // the reader's no-wait poll read: its failures are nobody's
    kHoldServe = 4,     // the server parser runs a command of the peer
};

// What the server's packet receiver saw outside any packet that means a new client took the line.
enum PeerRestart : uint8_t {
    kRestartNone = 0,
    kRestartNegotiate = 1,  // ESC 'R' 'B': a robust negotiation
    kRestartPlain = 2,      // ESC and the letters of a command, sent plainly
};

// Reader event mask values (SetEventMask).
constexpr uint32_t kEventNone = 0;
constexpr uint32_t kEventRxChar = 1;

// Read time-out value meaning "never wait" (all bits set).
constexpr uint32_t kNoWait = 0xFFFFFFFFu;

}  // namespace zemko

// The public type is the internal record itself; callers only ever see a pointer to their block.
struct ZemkoContext {
    // --- session ---
    char marker[16];                      // kMarker exactly while the block is initialised
    std::atomic<uint32_t> flags;          // zemko::Flag bits
    uint16_t channelMask;                 // output channels wanted (bits 8-14 of ZemkoInit's flags)
    uint8_t echoback;                     // server answer mode: texts and prompt go to the line too
    uint8_t ackNak;                       // server answer mode: ESC ACK / ESC NAK after every command
    std::atomic<int32_t> closing;         // port: ComClose is ending the reader; no callbacks now
    std::atomic<int32_t> portOpen;        // port: open and the reader thread runs
    std::atomic<int32_t> heardPeer;       // port: bit 0 once any read returned a byte
    std::atomic<int32_t> opFailed;        // the running operation failed or was interrupted
    std::atomic<uint8_t> abortType;       // abort type in bits 0-6, bit 7: it came from the peer
    char delimiter;                       // protocol: argument delimiter, '!' after a reset
    std::atomic<uint8_t> keepSession;     // a remote exit command only resets the session
    std::atomic<uint8_t> robustDisabled;  // robust: ZemkoDisableRobust
    int32_t timeoutMs;                    // per-read time-out, 1..65535
    char startDir[zemko::kPathMax];       // the PC's current directory at ZemkoInit
    ZemkoStatusCb statusCb;
    std::atomic<int32_t> outputHappened;  // output: a status text went out since the last note

    // --- port ---
    int32_t portNumber;                // n of COMn, 1..9
    int32_t baudDivisor;               // 115200 / divisor is the line rate
    int portFd;                        // the device; -1 while closed
    int wakeFd;                        // eventfd releasing the reader thread's wait; -1 while none
    int abortFd;                       // eventfd releasing a foreground wait on ZemkoAbort; -1
    std::atomic<uint32_t> eventMask;   // kEventRxChar while the reader may serve
    std::atomic<int32_t> threadId;     // reader thread's kernel id while it runs, 0 once it ended
    std::atomic<int32_t> threadReady;  // the reader's wait is armed
    std::atomic<int32_t> servingTid;   // thread that holds `busy` with kFlagServing, 0 if none
    std::atomic<uint8_t> holder;       // zemko::Holder of the port, kHoldNone while `busy` is clear
    std::atomic<int32_t> holderTid;    // the thread of the holder, 0 while none
    int32_t lastOpenErrno;             // errno of the last failed device open, 0 after a success
    pthread_t thread;
    uint8_t threadStarted;             // `thread` holds a thread to join
    uint8_t lineSaved;                 // savedLine holds the device's settings from before open
    uint8_t drainWrites;               // writes wait until sent (tcdrain): not on a pseudo-terminal
    alignas(4) uint8_t savedLine[48];  // the device's original line settings (linerate.cpp)
    uint32_t readTimeout;              // the time-out of the last read, kNoWait for a no-wait read
    uint32_t wireFreeMs;               // when the bytes written so far have crossed the line at its rate
    ZemkoIdleCb idleCb;
    int32_t idleResult;
    uint32_t idleStart;  // milliseconds, monotonic clock
    // Read-ahead: bytes taken from the device in one read() and handed out from here, without a
    // system call, by whoever holds the port. Allocated by ComOpen, freed by ComClose; null while
    // closed. The count is looked at by the reader thread while it waits, so it is an atomic.
    uint8_t *aheadBuf;
    uint16_t aheadPos;                 // next byte to hand out
    std::atomic<uint16_t> aheadCount;  // bytes held from aheadPos on

    // --- protocol (server parser) ---
    uint16_t parseState;  // zemko::ParseState
    char cmd[2];          // the two command letters
    uint16_t firstLen, secondLen;
    char firstArg[zemko::kArgSize];   // also the current file name of a transfer
    char secondArg[zemko::kArgSize];  // also the name the receiving side is to use
    ZemkoSpecTextCb specTextCb;       // server: special-request handlers, set while the
    ZemkoSpecValueCb specValueCb;     // setter holds the port (ZemkoSpecReqEnable)

    // --- transfer ---
    uint8_t xferMode;
    uint32_t remaining;
    int32_t xferFd;  // open local file, -1 when none (set by the transfer layer)
    ZemkoProgressCb progressCb;
    uint32_t total, done, nextReport, reportStep;

    // --- robust ---
    std::atomic<int16_t> robustState;  // -1 refused or disabled, 0 off, 1 on (set by the setting
                                       // exports while the reader may be reading it)
    uint8_t txSeq, rxSeq;
    uint8_t peerRestart;    // zemko::PeerRestart seen by the server's packet receiver
    char restartCmd[2];     // the command letters of kRestartPlain
    uint8_t pollAbortType;  // a peer's abort type met by the poll read (not recorded)
    uint16_t txFill, rxPos, rxSize;
    uint8_t rxBuf[zemko::kPacketMax];
    uint8_t txBuf[zemko::kPacketMax];

    // --- server ---
    zemko::RootTable roots;
};

static_assert(sizeof(ZemkoContext) <= ZEMKO_CONTEXT_SIZE, "link state must fit the caller's block");
static_assert(alignof(ZemkoContext) <= 8, "callers give 8-byte aligned blocks");

namespace zemko {

// ---- session (session.cpp) ----

bool IsInitialised(const ZemkoContext *ctx);
bool IsReady(const ZemkoContext *ctx);  // initialised and the port open

// Takes the port (sets `busy`); `keepOnly` selects the flags kept beside it (all: ~0u). While the
// server parser holds the port on another thread for one command, waits up to the context
// time-out for it; false when the port stays taken (an operation runs, or the wait ran out).
bool TakePort(ZemkoContext *ctx, uint32_t keepOnly, Holder who = kHoldOperation);
// Gives the port back: no holder, `busy` clear, every flag outside `keepOnly` cleared.
void GivePort(ZemkoContext *ctx, uint32_t keepOnly);
// Whether the calling thread holds the port as `who`.
bool HeldBy(const ZemkoContext *ctx, Holder who);
int32_t CurrentThreadId();

// Start of every remote operation: 7 without marker or port, 6 while busy, else takes the port,
// disarms the reader, clears opFailed and negotiates robust mode; 0.
int32_t OpBegin(ZemkoContext *ctx);
// End of every remote operation: clears every flag but the caller's two, re-arms the reader.
void OpEnd(ZemkoContext *ctx);
// Clears every flag but the caller's two and opFailed (end of a command sequence).
void ClearOpState(ZemkoContext *ctx);
// Back to the state after ZemkoInit; a hold on the port (busy) stays with its holder.
void SessionReset(ZemkoContext *ctx);
// Records the first abort of an operation (21 is ignored), sets abortPending.
void SignalAbort(ZemkoContext *ctx, uint8_t type);
// Turns errno of a failed local file operation on `hostPath` (may be null) into an abort type and
// signals it; does nothing if an abort type is recorded already.
void AbortFromErrno(ZemkoContext *ctx, int err, const char *hostPath, uint8_t fallback);
uint8_t AbortTypeForErrno(int err);
bool AbortPending(const ZemkoContext *ctx);
bool TestFlag(const ZemkoContext *ctx, uint32_t bit);
void SetFlag(ZemkoContext *ctx, uint32_t bit);
void ClearFlag(ZemkoContext *ctx, uint32_t bit);
// Ends the session from the server side (the peer's exit command without keepSession). The block is
// cleared afterwards: the handler must return without touching it (ServerPoll checks
// SessionEndedHere after every byte it parses).
void ExitFromPeer(ZemkoContext *ctx);
// Counts sessions the peer ended on a reader thread; the reader bumps it after the block was cleared,
// so whoever sees the new count also sees the cleared block.
extern std::atomic<uint32_t> gSessionsEndedByPeer;
// True once (and then forgotten) when this thread ended `ctx`'s session inside the parser.
bool SessionEndedHere(const ZemkoContext *ctx);
bool SessionEndedPeek(const ZemkoContext *ctx);  // the same without forgetting
// Puts the server's current directory back at its start (server.cpp).
void ServerSessionReset(ZemkoContext *ctx);

// ---- output (output.cpp) ----

const char *MsgText(int number);  // null for a number not in the table
// Routes a text (length 0: up to its NUL); false when its write to the line failed.
bool Emit(ZemkoContext *ctx, uint16_t channel, const char *text, size_t length);
bool EmitText(ZemkoContext *ctx, uint16_t channel, bool newLine, std::string_view text);
void EmitMsg(ZemkoContext *ctx, uint16_t channel, bool newLine, int number, ...);
void EmitChar(ZemkoContext *ctx, uint16_t channel, bool newLine, uint8_t byte);
// Caller-side status note of a kind without text (1, 2), unless closing.
void NotifyKind(ZemkoContext *ctx, int32_t kind);
// Text conversion between the locale (UTF-8) and the OEM code page (CP437, or CP850 when
// QUILLO_OEM_CODEPAGE=850 or [Link] CodePage=850 in the devices file). Unmappable characters
// become '?'. Binary data never goes through these.
std::string OemFromText(std::string_view text);
std::string TextFromOem(std::string_view oem);

// ---- port map (portmap.cpp) ----

struct PortDevice {
    std::string path;  // device node
    bool infrared = false;
};
// COMn -> device: QUILLO_PORTS, then [Ports] of the devices file, then /dev/ttyS(n-1).
PortDevice PortMapLookup(int number);
// The devices file: $XDG_CONFIG_HOME/quillo/devices.ini (default ~/.config/quillo/devices.ini).
std::string DevicesFilePath();
// One value of the devices file, matched without regard to case; empty when absent.
std::string DevicesFileValue(const char *section, const char *key);

// ---- port (port.cpp) ----

int32_t ComOpen(ZemkoContext *ctx);
void ComClose(ZemkoContext *ctx);
// Reads up to n bytes; t = 0 takes only what is queued, otherwise waits until n bytes came or t ms
// have passed. An abort before the peer was ever heard ends the wait at once.
size_t ComReadDirect(ZemkoContext *ctx, uint32_t t, void *buf, size_t n);
// The bytes waiting in the read-ahead, without taking them: waits for input as ComReadDirect does
// when there are none. Returns their count (0: none came) and points *data at them; they stay
// valid until the next read of the port. ComTake takes the first n of them, as a read would.
size_t ComPeek(ZemkoContext *ctx, uint32_t t, const uint8_t **data);
void ComTake(ZemkoContext *ctx, size_t n);
// A receiver's bytes one at a time, as single ComReadDirect calls would give them (each with its
// own wait), looked at a read-ahead span at a time. The bytes looked at are taken from the port by
// Commit(), which must run before anything else reads or writes the line, and at the end.
class PortBytes {
  public:
    explicit PortBytes(ZemkoContext *ctx) : ctx_(ctx) {}
    ~PortBytes() { Commit(); }
    PortBytes(const PortBytes &) = delete;
    PortBytes &operator=(const PortBytes &) = delete;
    bool Next(uint32_t t, uint8_t *byte) {
        if (at_ == size_) {
            Commit();
            size_ = ComPeek(ctx_, t, &data_);
            if (size_ == 0)
                return false;
        }
        *byte = data_[at_++];
        return true;
    }
    void Commit() {
        if (at_ != 0)
            ComTake(ctx_, at_);
        at_ = size_ = 0;
    }
    // The bytes of the current span not looked at yet (no wait, no read); Skip(n) looks past n.
    size_t Ahead(const uint8_t **data) const {
        *data = data_ + at_;
        return size_ - at_;
    }
    void Skip(size_t n) { at_ += n; }

  private:
    ZemkoContext *ctx_;
    const uint8_t *data_ = nullptr;
    size_t size_ = 0;
    size_t at_ = 0;
};
// Writes all bytes and waits until they have left the port (tcdrain).
bool ComWriteDirect(ZemkoContext *ctx, const void *buf, size_t n);
// As the direct forms, through robust packets while robustState is 1.
size_t ComRead(ZemkoContext *ctx, uint32_t t, void *buf, size_t n);
bool ComWrite(ZemkoContext *ctx, const void *buf, size_t n);
int32_t IdlePoll(ZemkoContext *ctx, bool restart);
// Serves received bytes while no operation runs; true when the peer ended the session on the way
// (the block is clear then).
bool ServerPoll(ZemkoContext *ctx);
void ComFlush(ZemkoContext *ctx);
// Drops the input: the device's queue and the bytes read ahead.
void ComPurge(ZemkoContext *ctx);
// kEventNone releases and disarms the reader's wait, kEventRxChar arms it.
void SetEventMask(ZemkoContext *ctx, uint32_t mask);
// Bytes waiting to be read: those read ahead and those in the device's queue.
size_t ComQueued(ZemkoContext *ctx);
uint32_t NowMs();

// ---- line rate (linerate.cpp; asm/termbits.h cannot meet termios.h) ----

// Raw 8N1 at `rate`, IXON/IXOFF off; saves the settings found into `saved`. False with errno.
bool LineSetup(int fd, uint32_t rate, uint8_t *saved, size_t savedSize);
void LineRestore(int fd, const uint8_t *saved);
uint32_t LineRate(int fd);  // the rate the device reports, 0 on failure

// ---- protocol (protocol.cpp) ----

bool EchoOn(ZemkoContext *ctx);
bool EchoOff(ZemkoContext *ctx);
bool AckNakOn(ZemkoContext *ctx, bool waitPrompt);
bool AckNakOff(ZemkoContext *ctx, bool waitPrompt);
// Reads ESC "ACK" / ESC "NAK" [type]; *ack = 1 for ACK, 0 for NAK. False when no verdict came.
bool ReadReply(ZemkoContext *ctx, bool escConsumed, int *ack);
// Waits for `wanted` (plain mode also accepts 1 and 2); the byte accepted, or 0.
uint8_t WaitForByte(ZemkoContext *ctx, uint8_t wanted);
// Sends a command (ESC, two letters, then the given pieces) as one buffered send, on the sent channel.
bool SendCommand(ZemkoContext *ctx, const char *letters, std::string_view args);

void ParseByte(ZemkoContext *ctx, uint8_t byte);
bool ReadArg(ZemkoContext *ctx, bool second);
bool ReadArgs2(ZemkoContext *ctx);
bool ReadArgNul(ZemkoContext *ctx);
void Reply(ZemkoContext *ctx, bool success);
void ReplyWithAbort(ZemkoContext *ctx, bool success);
// The server's current directory as the prompt shows it.
std::string ServerPromptDir(ZemkoContext *ctx);

// Whether the two letters name a command the server side serves.
bool KnownCommand(char first, char second);

// Handler of a server command; server.cpp defines ServerHandlerFor for the commands it
// serves and returns null for the rest. The parser falls back to its own mode commands and reports
// and drops anything unknown.
using CommandHandler = void (*)(ZemkoContext *ctx);
CommandHandler ServerHandlerFor(char first, char second);

// ---- robust (robust.cpp) ----

extern const uint16_t kCrcTable[256];  // CRC-16 polynomial 0x1021, MSB first
uint16_t CrcUpdate(uint16_t crc, uint8_t byte);
uint16_t CrcCcittFalse(const uint8_t *data, size_t n);  // initial value 0xFFFF
uint16_t CrcXmodem(const uint8_t *data, size_t n);      // initial value 0

bool RobustNegotiate(ZemkoContext *ctx);
void RobustAccept(ZemkoContext *ctx);
void RobustClear(ZemkoContext *ctx);
bool SendDataPacket(ZemkoContext *ctx, const uint8_t *data, size_t n);
bool SendControlPacket(ZemkoContext *ctx, uint8_t code);
void SendAck(ZemkoContext *ctx);
bool ReceivePacket(ZemkoContext *ctx, bool expectAck, uint32_t t);
bool ReceiveAck(ZemkoContext *ctx, uint32_t t);
bool ReceiveData(ZemkoContext *ctx, uint32_t t);
void LinkLost(ZemkoContext *ctx);
bool PacketReadByte(ZemkoContext *ctx, uint8_t *out, bool holdAck, uint32_t t);
// Up to n payload bytes, as that many PacketReadByte calls would give them; the count read.
size_t PacketRead(ZemkoContext *ctx, uint8_t *out, size_t n, bool holdAck, uint32_t t);
void SendBegin(ZemkoContext *ctx);
bool SendFlush(ZemkoContext *ctx);
bool BufferedWrite(ZemkoContext *ctx, const uint8_t *data, size_t n);

}  // namespace zemko

#endif  // ZEMKO_CONTEXT_H
