#!/usr/bin/python3
"""quillo_peer: an independent peer of the Quillo serial link, for tests.

It shares no code with the link library. It plays the handheld (serves directories as drives) or
the client (sends commands, fetches and sends files), in plain or robust mode, over a new
pseudo-terminal or a given device, with deterministic fault knobs. Every packet, block and answer
it sees or sends is logged, one line each, so a test can count them.

Handheld:  quillo_peer.py handheld --device /dev/pts/N -d C=/tmp/c [--no-robust] [--fault ...]
Client:    quillo_peer.py client --device /dev/pts/N [--plain] --do drives --do 'get C:\\a.bin /tmp/a'
Self-test:  quillo_peer.py self-test   (its packets and blocks against known bytes)
Without --device a pseudo-terminal is made and "PTY <path>" printed. The handheld prints
"READY" once it listens and ends when its standard input closes (or on SIGTERM). The client prints
one "RESULT <action> ok|fail <detail>" line per action and exits 0 when every action succeeded.
"""

import argparse
import fnmatch
import os
import select
import signal
import struct
import sys
import termios
import threading
import time
import tty

ESC = 0x1B
FRAME = 0x95
NAME_MARK = b"!Zemko File Transfer Filename Block! "
BLOCK = 1024


# ---- checksums -------------------------------------------------------------------------------

def _crc_table():
    table = []
    for i in range(256):
        c = i << 8
        for _ in range(8):
            c = ((c << 1) ^ 0x1021) if c & 0x8000 else (c << 1)
        table.append(c & 0xFFFF)
    return table


CRC_TABLE = _crc_table()


def crc_update(crc, data):
    for b in data:
        crc = ((crc << 8) & 0xFFFF) ^ CRC_TABLE[((crc >> 8) ^ b) & 0xFF]
    return crc


def crc_ccitt(data):
    """CRC-16/CCITT-FALSE: robust packets."""
    return crc_update(0xFFFF, data)


def crc_xmodem(data):
    """CRC-16/XMODEM: plain blocks."""
    return crc_update(0, data)


# ---- log and faults --------------------------------------------------------------------------

class Log:
    def __init__(self, path):
        self.f = open(path, "a", buffering=1) if path else None
        self.lock = threading.Lock()
        self.start = time.monotonic()

    def __call__(self, text):
        if self.f:
            with self.lock:
                self.f.write("%s t=%.3f\n" % (text, time.monotonic() - self.start))


class Faults:
    """Knobs as KIND:INDEX[:ARG]; indexes count from 0 per kind of thing (see README)."""

    KINDS = {
        "repeat-ack", "late-ack", "silent-ack",          # robust acknowledgements this peer sends
        "dup-packet", "corrupt-packet",                   # robust data packets this peer sends
        "dup-block", "corrupt-block",                     # plain blocks this peer sends
        "nak-block", "nak-block-twice", "extra-01",       # plain blocks this peer receives
        "late-answer", "silent-answer",                   # plain one-byte answers this peer sends
        "echo-answer", "inject-01",                       # plain answers this peer reads
        "flip-size",                                      # plain size field (bit number as index)
        "quit-after-packets",                             # end abruptly after N data packets sent
    }

    def __init__(self, items):
        self.by_kind = {}
        for knob in items or []:
            parts = knob.split(":")
            if parts[0] not in self.KINDS or len(parts) < 2:
                raise SystemExit("bad fault: " + knob)
            arg = int(parts[2]) if len(parts) > 2 else None
            self.by_kind.setdefault(parts[0], {})[int(parts[1])] = arg

    def hit(self, kind, index):
        table = self.by_kind.get(kind)
        return table is not None and index in table

    def arg(self, kind, index, default=None):
        value = self.by_kind.get(kind, {}).get(index)
        return default if value is None else value

    def first(self, kind):
        table = self.by_kind.get(kind)
        return min(table) if table else None


class LinkDown(Exception):
    """The other end stopped answering (or the line went away)."""


# ---- the line --------------------------------------------------------------------------------

class Port:
    def __init__(self, fd, log):
        self.fd = fd
        self.log = log
        self.pending = bytearray()

    def read_byte(self, timeout_ms):
        if not self.pending:
            ready, _, _ = select.select([self.fd], [], [], max(timeout_ms, 0) / 1000.0)
            if not ready:
                return None
            try:
                data = os.read(self.fd, 4096)
            except OSError:
                data = b""
            if not data:
                time.sleep(0.01)
                return None
            self.pending += data
        b = self.pending[0]
        del self.pending[0]
        return b

    def push_back(self, data):
        self.pending[0:0] = data

    def write(self, data):
        view = memoryview(bytes(data))
        while view:
            try:
                n = os.write(self.fd, view)
            except BlockingIOError:
                select.select([], [self.fd], [], 1.0)
                continue
            except OSError:
                self.log("event line-gone")
                raise LinkDown()
            view = view[n:]


def open_line(device, log):
    if device:
        fd = os.open(device, os.O_RDWR | os.O_NOCTTY)
        keep = None
    else:
        fd, keep = os.openpty()
        tty.setraw(keep)
        print("PTY " + os.ttyname(keep), flush=True)
    tty.setraw(fd)
    attrs = termios.tcgetattr(fd)
    attrs[0] &= ~(termios.IXON | termios.IXOFF)
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    return Port(fd, log), keep


# ---- robust packets --------------------------------------------------------------------------

class Robust:
    """Packets of robust mode: data (seq 0/1), acknowledgement (4 + seq), abort marker."""

    def __init__(self, port, log, faults, timeout_ms):
        self.port = port
        self.log = log
        self.faults = faults
        self.timeout = timeout_ms
        self.tx_seq = 0
        self.rx_seq = 1
        self.acks_sent = 0
        self.packets_sent = 0
        self.abort_type = 0      # an abort this side wants to send (answer instead of ack)
        self.peer_abort = None   # abort type the peer sent
        self.held = None         # sequence bit of a packet accepted but not yet acknowledged

    @staticmethod
    def escape(data):
        return bytes(data).replace(bytes([FRAME]), bytes([FRAME, FRAME]))

    def wire_data(self, seq, payload, abort=None):
        end = bytes([3, abort]) if abort is not None else b"\x02"
        crc = crc_ccitt(bytes([seq]) + bytes(payload) + end)
        body = bytes([FRAME, seq]) + self.escape(payload) + bytes([FRAME]) + end
        return body + self.escape(struct.pack("<H", crc))

    def send_ack(self, seq, note=""):
        index = self.acks_sent
        self.acks_sent += 1
        if self.abort_type:
            code, extra = 3, bytes([self.abort_type])
            what = "abort type=%d" % self.abort_type
        else:
            code, extra = 4 + seq, b""
            what = "ack seq=%d" % seq
        wire = bytes([FRAME, code]) + extra + self.escape(struct.pack("<H", crc_ccitt(bytes([code]) + extra)))
        if self.faults.hit("silent-ack", index):
            self.log("tx %s #%d silent%s" % (what, index, note))
            return
        if self.faults.hit("late-ack", index):
            time.sleep(self.faults.arg("late-ack", index, 1000) / 1000.0)
        self.log("tx %s #%d%s" % (what, index, note))
        self.port.write(wire)
        if self.faults.hit("repeat-ack", index):
            delay = self.faults.arg("repeat-ack", index, 0)
            if delay:
                # A late copy, as when a resent packet crossed the acknowledgement.
                threading.Timer(delay / 1000.0, self._late_copy, (what, index, wire)).start()
            else:
                self.log("tx %s #%d repeat" % (what, index))
                self.port.write(wire)

    def _late_copy(self, what, index, wire):
        self.log("tx %s #%d repeat" % (what, index))
        self.port.write(wire)

    def _token(self, timeout):
        b = self.port.read_byte(timeout)
        if b is None:
            return None
        if b != FRAME:
            return (False, b)
        c = self.port.read_byte(timeout)
        if c is None:
            return None
        if c == FRAME:
            return (False, FRAME)
        return (True, c)

    def read_frame(self, timeout):
        """Next frame with a good checksum: (kind, seq, payload, abort) or None when the line is
        silent for timeout ms. Kinds: data, abortdata, ack, abort."""
        state, stray = "idle", bytearray()
        kind = seq = atype = None
        payload, crc, got = bytearray(), 0, bytearray()
        while True:
            token = self._token(timeout)
            if token is None:
                if stray:
                    self.log("rx stray " + stray.hex(" "))
                return None
            ctrl, v = token
            if state == "idle":
                if not ctrl:
                    stray.append(v)
                    continue
                if stray:
                    self.log("rx stray " + stray.hex(" "))
                    stray = bytearray()
            if ctrl and state != "atype" and v in (0, 1, 3, 4, 5) and not (state == "payload" and v == 3):
                if state != "idle":
                    self.log("rx broken %s" % state)
                payload, got = bytearray(), bytearray()
                crc = crc_update(0xFFFF, [v])
                if v in (0, 1):
                    kind, seq, state = "data", v, "payload"
                elif v in (4, 5):
                    kind, seq, state = "ack", v - 4, "crc"
                else:
                    kind, seq, state = "abort", None, "atype"
                continue
            if state == "payload":
                if not ctrl:
                    payload.append(v)
                    crc = crc_update(crc, [v])
                    if len(payload) > BLOCK:
                        self.log("rx oversize")
                        state = "idle"
                elif v == 2:
                    crc = crc_update(crc, [2])
                    state = "crc"
                elif v == 3:
                    crc = crc_update(crc, [3])
                    kind, state = "abortdata", "atype"
                else:
                    state = "idle"
            elif state == "atype":
                atype = v
                crc = crc_update(crc, [v])
                state = "crc"
            elif state == "crc":
                if ctrl:
                    state = "idle"
                    continue
                got.append(v)
                if len(got) == 2:
                    state = "idle"
                    if struct.unpack("<H", bytes(got))[0] != crc:
                        self.log("rx bad-crc %s" % kind)
                        continue
                    return (kind, seq, bytes(payload), atype)
            # idle with a control byte that starts nothing: ignored

    def send_data(self, payload, abort=None):
        """Sends one data packet and waits for its acknowledgement; retries like a sender should."""
        index = self.packets_sent
        self.packets_sent += 1
        wire = self.wire_data(self.tx_seq, payload, abort)
        attempts = 6 if self.timeout < 6000 else 3
        label = "abortdata" if abort is not None else "data"
        for attempt in range(attempts):
            out = wire
            if attempt == 0 and self.faults.hit("corrupt-packet", index):
                out = bytearray(wire)
                out[2] ^= 0x01 if out[2] != FRAME ^ 0x01 else 0x02
                out = bytes(out)
            self.log("tx %s seq=%d len=%d #%d%s %s" % (label, self.tx_seq, len(payload), index,
                                                     " retry" if attempt else "", bytes(payload[:16]).hex()))
            self.port.write(out)
            if attempt == 0 and self.faults.hit("dup-packet", index):
                self.log("tx %s seq=%d len=%d #%d dup" % (label, self.tx_seq, len(payload), index))
                self.port.write(wire)
            quit_at = self.faults.first("quit-after-packets")
            if quit_at is not None and self.packets_sent >= quit_at:
                self.log("event quit")
                os._exit(3)
            while True:
                frame = self.read_frame(self.timeout // 2)
                if frame is None:
                    break
                kind, seq, data, atype = frame
                if kind == "ack":
                    self.log("rx ack seq=%d" % seq)
                    if seq == self.tx_seq:
                        self.tx_seq ^= 1
                        return True
                elif kind == "abort":
                    self.log("rx abort type=%d" % atype)
                    self.peer_abort = atype
                    self.tx_seq ^= 1
                    return False
                elif kind in ("data", "abortdata"):
                    self.log_rx(frame)
                    if seq == self.rx_seq:
                        self.send_ack(seq, " dup")
        self.log("event link-lost")
        raise LinkDown()

    def log_rx(self, frame):
        kind, seq, data, atype = frame
        dup = " dup" if seq == self.rx_seq else ""
        extra = " type=%d" % atype if kind == "abortdata" else ""
        self.log("rx %s seq=%d len=%d%s%s %s" % (kind, seq, len(data), extra, dup, data[:16].hex()))

    def recv_data(self, timeout, ack=True):
        """Next new data packet's payload, acknowledged unless ack is False (the caller then
        acknowledges it once consumed); duplicates are acknowledged and dropped. None when nothing
        arrives in time. An abort data packet sets peer_abort and gives an empty payload."""
        while True:
            frame = self.read_frame(timeout)
            if frame is None:
                return None
            kind, seq, data, atype = frame
            if kind == "ack":
                self.log("rx ack seq=%d stray" % seq)
                continue
            if kind == "abort":
                self.log("rx abort type=%d" % atype)
                self.peer_abort = atype
                continue
            self.log_rx(frame)
            if seq == self.rx_seq:
                self.send_ack(seq, " dup")
                continue
            self.rx_seq = seq
            if kind == "abortdata":
                self.peer_abort = atype
                saved, self.abort_type = self.abort_type, 0
                self.send_ack(seq)
                self.abort_type = saved
                return b""
            if ack:
                self.send_ack(seq)
            else:
                self.held = seq
            return data


# ---- a byte stream in either mode ------------------------------------------------------------

class Stream:
    """Bytes of the command layer: raw on the line, or inside robust packets."""

    def __init__(self, port, log, faults, timeout_ms):
        self.port = port
        self.log = log
        self.faults = faults
        self.timeout = timeout_ms
        self.robust = None
        self.rx = b""
        self.out = None

    def patience(self):
        """How long a robust receiver waits for the next packet: the sender's whole retry span,
        since a sender repeats a packet only after its own acknowledgement wait."""
        return self.timeout * 3

    def enter_robust(self):
        self.robust = Robust(self.port, self.log, self.faults, self.timeout)
        self.rx = b""

    def leave_robust(self):
        self.robust = None
        self.rx = b""

    def read_byte(self, timeout=None, hold=False):
        t = self.timeout if timeout is None else timeout
        if self.robust is None:
            return self.port.read_byte(t)
        if timeout is None:
            t = self.patience()
        while not self.rx:
            data = self.robust.recv_data(t, ack=False)
            if data is None:
                return None
            self.rx = data
        b = self.rx[0]
        self.rx = self.rx[1:]
        if not self.rx and not hold:
            self.ack()
        return b

    def ack(self):
        """Acknowledges the packet just used up (with the abort answer if one is pending)."""
        if self.robust is not None and self.robust.held is not None:
            seq, self.robust.held = self.robust.held, None
            self.robust.send_ack(seq)

    def read_exact(self, n):
        out = bytearray()
        for _ in range(n):
            b = self.read_byte()
            if b is None:
                return None
            out.append(b)
        return bytes(out)

    def begin(self):
        self.out = bytearray()

    def write(self, data):
        if self.out is not None:
            self.out += data
        elif self.robust is not None:
            self.robust.send_data(bytes(data))
        else:
            self.port.write(data)

    def flush(self):
        data, self.out = self.out, None
        if not data:
            return
        if self.robust is None:
            self.port.write(data)
            return
        for i in range(0, len(data), BLOCK):
            self.robust.send_data(bytes(data[i:i + BLOCK]))

    def send(self, data):
        self.begin()
        self.write(data)
        self.flush()


# ---- plain blocks ----------------------------------------------------------------------------

def plain_block(data, name_block=False):
    crc = (crc_xmodem(data) + (1 if name_block else 0)) & 0xFFFF
    body = bytearray([1])
    for b in data:
        body += bytes([3, b + 3]) if b in (1, 2, 3) else bytes([b])
    body.append(2)
    return bytes(body) + struct.pack("<H", crc)


class Plain:
    """The plain transfer: blocks, one-byte answers, the size field. Both roles send and receive."""

    def __init__(self, port, log, faults, timeout_ms):
        self.port = port
        self.log = log
        self.faults = faults
        self.timeout = max(timeout_ms, 10000)  # the plain transfer waits at least 10 s
        self.blocks_sent = 0
        self.blocks_received = 0
        self.answers_sent = 0
        self.answers_read = 0

    def answer(self, byte, note=""):
        index = self.answers_sent
        self.answers_sent += 1
        if self.faults.hit("silent-answer", index):
            self.log("tx answer %02x #%d silent%s" % (byte, index, note))
            return
        if self.faults.hit("late-answer", index):
            time.sleep(self.faults.arg("late-answer", index, 1000) / 1000.0)
        self.log("tx answer %02x #%d%s" % (byte, index, note))
        self.port.write(bytes([byte]))

    def wait_answer(self, wanted=(0xFF, 0x01, 0x02)):
        """The next answer byte among wanted (others are skipped), or None after the wait."""
        deadline = time.monotonic() + self.timeout / 1000.0
        while True:
            left = int((deadline - time.monotonic()) * 1000)
            if left <= 0:
                self.log("rx answer none")
                return None
            b = self.port.read_byte(left)
            if b is None:
                continue
            if b not in wanted:
                self.log("rx skip %02x" % b)
                continue
            index = self.answers_read
            self.answers_read += 1
            self.log("rx answer %02x #%d" % (b, index))
            if self.faults.hit("echo-answer", index):
                self.log("event line repeats answer #%d" % index)
                self.port.push_back(bytes([b]))
            if self.faults.hit("inject-01", index):
                self.log("event line adds 01 after answer #%d" % index)
                self.port.push_back(b"\x01")
            return b

    def send_block(self, data, name_block=False):
        """One block until acknowledged; False when refused (0x02) or after three tries."""
        index = self.blocks_sent
        self.blocks_sent += 1
        wire = plain_block(data, name_block)
        for attempt in range(3):
            out = wire
            if attempt == 0 and self.faults.hit("corrupt-block", index):
                out = bytearray(wire)
                out[-2] ^= 0x40
                out = bytes(out)
            self.log("tx block len=%d #%d%s%s" % (len(data), index, " name" if name_block else "",
                                                 " retry" if attempt else ""))
            self.port.write(out)
            if attempt == 0 and self.faults.hit("dup-block", index):
                self.log("tx block len=%d #%d dup" % (len(data), index))
                self.port.write(wire)
            a = self.wait_answer()
            if a == 0xFF:
                return True
            if a == 0x02:
                self.log("event receiver-stopped")
                return False
        self.log("event block-unanswered")
        return False

    def read_block(self):
        """('data', bytes, is_name_block) for a good block, ('bad',) for a damaged one, ('end', b)
        when something else came instead of a block start, None when nothing came."""
        deadline = time.monotonic() + self.timeout / 1000.0
        while True:
            left = int((deadline - time.monotonic()) * 1000)
            if left <= 0:
                self.log("rx block none")
                return None
            b = self.port.read_byte(left)
            if b is None:
                continue
            if b == 1:
                break
            self.log("rx instead-of-block %02x" % b)
            return ("end", b)
        data = bytearray()
        while True:
            b = self.port.read_byte(self.timeout)
            if b is None:
                self.log("rx block cut")
                return ("bad",)
            if b == 2:
                break
            if b == 1:
                data = bytearray()
                continue
            if b == 3:
                c = self.port.read_byte(self.timeout)
                if c is None or not 4 <= c <= 6:
                    self.log("rx block bad-escape")
                    return ("bad",)
                b = c - 3
            data.append(b)
            if len(data) > BLOCK:
                self.log("rx block oversize")
                return ("bad",)
        tail = bytes(filter(lambda x: x is not None, [self.port.read_byte(self.timeout) for _ in range(2)]))
        if len(tail) != 2:
            return ("bad",)
        crc = struct.unpack("<H", tail)[0]
        index = self.blocks_received
        self.blocks_received += 1
        good = crc_xmodem(data)
        if crc == good:
            self.log("rx block len=%d #%d" % (len(data), index))
            return ("data", bytes(data), False)
        if crc == (good + 1) & 0xFFFF and len(data) >= 39 and data.startswith(NAME_MARK):
            self.log("rx block len=%d #%d name" % (len(data), index))
            return ("data", bytes(data), True)
        self.log("rx block len=%d #%d bad-crc" % (len(data), index))
        return ("bad",)

    def send_size(self, size):
        bit = self.faults.first("flip-size")
        wire = size ^ (1 << bit) if bit is not None else size
        self.log("tx size %d%s" % (wire, " flipped" if bit is not None else ""))
        self.port.write(struct.pack("<I", wire))

    def read_size(self):
        data = bytearray()
        for _ in range(4):
            b = self.port.read_byte(self.timeout)
            if b is None:
                return None
            data.append(b)
        size = struct.unpack("<I", bytes(data))[0]
        bit = self.faults.first("flip-size")
        if bit is not None:
            size ^= 1 << bit
        self.log("rx size %d%s" % (size, " flipped" if bit is not None else ""))
        return size

    def send_file_data(self, fobj):
        """Blocks of the file, then the end (00 00) and its 00 answer. True when all of it was
        acknowledged."""
        while True:
            chunk = fobj.read(BLOCK)
            if not chunk:
                break
            if not self.send_block(chunk):
                return False
        self.log("tx end 00 00")
        self.port.write(b"\x00\x00")
        a = self.wait_answer((0x00, 0x01, 0x02, 0xFF))
        if a != 0x00:
            self.log("event bad-end-answer")
            return False
        return True

    def receive_file_data(self, path_for_name, size, name_block_first):
        """Receives a file strictly: a block beyond the announced size, a damaged end or a stop
        fails it. Writes to a temporary name and renames when complete. Returns (ok, path)."""
        remaining = size
        path = None if name_block_first else path_for_name(None)
        tmp = None
        out = None
        block_no = 0
        failed = None
        if path is not None:
            tmp = path + ".peer-part"
            out = open(tmp, "wb")
        while remaining > 0 or (out is None and name_block_first):
            got = None
            for attempt in range(3):
                got = self.read_block()
                if got is None or got[0] == "end":
                    break
                refuse = got[0] == "data" and not got[2] and attempt == 0 and \
                    (self.faults.hit("nak-block", block_no) or self.faults.hit("nak-block-twice", block_no))
                if got[0] == "data" and not refuse:
                    break
                if refuse:
                    self.log("event refusing block %d" % block_no)
                self.port.pending.clear()
                self.answer(0x01, " repeat")
                if refuse and self.faults.hit("nak-block-twice", block_no):
                    self.answer(0x01, " repeat again")
                got = ("bad",)
            if got is None or got[0] != "data":
                failed = "no block" if got is None else ("stop %02x" % got[1] if got[0] == "end" else "damaged")
                break
            _, data, is_name = got
            if is_name:
                name = data[len(NAME_MARK):data.index(0, len(NAME_MARK))].decode("cp437")
                path = path_for_name(name)
                if path is None:
                    failed = "bad name"
                    break
                tmp = path + ".peer-part"
                out = open(tmp, "wb")
                self.answer(0xFF, " name")
                continue
            if out is None:
                path = path_for_name(None)
                tmp = path + ".peer-part"
                out = open(tmp, "wb")
            if len(data) > remaining:
                failed = "block beyond size (%d > %d)" % (len(data), remaining)
                break
            out.write(data)
            remaining -= len(data)
            self.answer(0xFF, " block %d" % block_no)
            if self.faults.hit("extra-01", block_no):
                self.log("tx extra 01 after block %d" % block_no)
                self.port.write(b"\x01")
            block_no += 1
        if failed is None:
            end = bytes(filter(lambda x: x is not None, [self.port.read_byte(self.timeout) for _ in range(2)]))
            if end != b"\x00\x00":
                failed = "bad end " + end.hex()
            else:
                self.answer(0x00, " end")
        if out is not None:
            out.close()
        if failed is not None:
            self.log("event file-failed %s" % failed)
            self.answer(0x02, " stop")
            if tmp and os.path.exists(tmp):
                os.unlink(tmp)
            return False, path
        os.replace(tmp, path)
        self.log("event file-done %s %d" % (os.path.basename(path), size))
        return True, path


# ---- the handheld's file system --------------------------------------------------------------

class Drives:
    def __init__(self, items):
        self.roots = {}
        for item in items or ["C=."]:
            letter, _, path = item.partition("=")
            self.roots[letter.upper()] = os.path.abspath(path)
        self.drive = sorted(self.roots)[0]
        self.parts = []  # current directory below the drive root, as found on disk

    def cwd(self):
        return self.drive + ":\\" + "\\".join(self.parts)

    def resolve(self, text, create_last=False):
        """(drive, parts, host path) of a handheld path, matching names without regard to case;
        None when it leaves the drives or a directory is missing."""
        text = text.replace("/", "\\")
        drive, parts = self.drive, list(self.parts)
        if len(text) >= 2 and text[1] == ":":
            drive = text[0].upper()
            if drive not in self.roots:
                return None
            text, parts = text[2:], []
            if not text.startswith("\\"):
                parts = list(self.parts) if drive == self.drive else []
        if text.startswith("\\"):
            parts = []
        items = [p for p in text.split("\\") if p not in ("", ".")]
        host = os.path.join(self.roots[drive], *parts)
        for i, item in enumerate(items):
            if item == "..":
                if not parts:
                    return None
                parts.pop()
                host = os.path.join(self.roots[drive], *parts)
                continue
            found = None
            try:
                for entry in os.listdir(host):
                    if entry.lower() == item.lower():
                        found = entry
                        break
            except OSError:
                return None
            if found is None:
                if create_last and i == len(items) - 1:
                    found = item
                else:
                    return None
            parts.append(found)
            host = os.path.join(host, found)
        return drive, parts, host


# ---- the handheld ----------------------------------------------------------------------------

class Handheld:
    def __init__(self, port, log, faults, args):
        self.port = port
        self.log = log
        self.faults = faults
        self.args = args
        self.timeout = args.timeout
        self.io = Stream(port, log, faults, args.timeout)
        self.plain = Plain(port, log, faults, args.timeout)
        self.fs = Drives(args.drive)
        self.echoback = False
        self.acknak = False
        self.abort = 0
        self.delimiter = ord("!")

    def text(self, line):
        """An answer line (LF CR first): on the line only in echoback mode."""
        if self.echoback:
            self.io.write(b"\n\r" + line.encode("cp437", "replace"))

    def reply(self, ok):
        self.io.begin()
        if self.echoback:
            self.io.write(b"\n\r" + (self.fs.cwd() + ">;").encode("cp437", "replace"))
        if self.acknak:
            if ok:
                self.io.write(b"\x1bACK")
            else:
                self.io.write(b"\x1bNAK" + (bytes([self.abort]) if self.io.robust else b""))
        self.io.flush()
        self.log("tx reply %s" % ("ok" if ok else "fail"))

    def read_arg(self, terminator=None):
        term = self.delimiter if terminator is None else terminator
        out = bytearray()
        while True:
            b = self.io.read_byte()
            if b is None:
                return None
            if b == term:
                return out.decode("cp437")
            out.append(b)
            if len(out) > 255:
                return None

    def run(self):
        state, first = 0, 0
        while True:
            b = self.io.read_byte(1000 if self.io.robust is None else self.timeout)
            if b is None:
                continue
            if state == 0:
                if b == ESC:
                    state = 1
                continue
            if b == ESC:
                state = 1
                continue
            if state == 1:
                first, state = b, 2
                continue
            state = 0
            cmd = chr(first) + chr(b)
            self.log("rx cmd %s" % cmd)
            try:
                self.command(cmd)
            except LinkDown:
                self.io.leave_robust()
                self.log("event robust-off")
            except (OSError, ValueError, IndexError, struct.error) as e:
                # A local failure of this peer: said loudly, answered as a failure.
                self.log("event peer-error %s %r" % (cmd, e))
                print("quillo_peer: %s failed: %r" % (cmd, e), file=sys.stderr, flush=True)
                self.reply(False)

    def command(self, cmd):
        if cmd == "RB":
            if self.args.no_robust:
                self.log("event refuse-robust")
                return
            self.io.enter_robust()
            self.abort, self.echoback, self.acknak = 0, False, False
            b = self.io.read_byte()
            if b is not None and b != ESC:
                b = self.io.read_byte()
            rest = self.io.read_exact(2) if b == ESC else None
            if rest != b"RK":
                self.log("event robust-failed")
                self.io.leave_robust()
                return
            self.log("event robust-on")
            self.reply(True)
        elif cmd == "RK":
            if self.io.robust:
                self.io.robust.tx_seq = 0
                self.io.rx = b""
            self.abort, self.echoback, self.acknak = 0, False, False
            self.reply(True)
        elif cmd in ("EB", "AK"):
            arg = self.read_arg()
            if arg is None:
                return
            value = self.echoback if cmd == "EB" else self.acknak
            ok = True
            if arg.lower() in ("on", "off"):
                value = arg.lower() == "on"
            elif arg != "":
                ok = False
            if cmd == "EB":
                self.echoback = value
            else:
                self.acknak = value
            self.io.begin()
            self.text(("Echoback = %s" if cmd == "EB" else "ACK/NAK = %s") % ("on" if value else "off")
                      if ok else "Invalid argument")
            self.io.flush()
            self.reply(ok)
        elif cmd == "CD":
            arg = self.read_arg()
            if arg is None:
                return
            ok = True
            if arg == "":
                self.fs.drive, self.fs.parts = sorted(self.fs.roots)[0], []
            elif arg != ".":
                found = self.fs.resolve(arg + ("\\" if len(arg) == 2 and arg[1] == ":" else ""))
                if found is None or not os.path.isdir(found[2]):
                    ok, self.abort = False, 3
                else:
                    self.fs.drive, self.fs.parts = found[0], found[1]
            self.io.begin()
            if not ok:
                self.text("Path not found.")
            self.io.flush()
            self.reply(ok)
        elif cmd == "AD":
            self.io.begin()
            for letter in sorted(self.fs.roots):
                self.text(letter + ": No label found")
            self.text("")
            self.io.flush()
            self.reply(True)
        elif cmd in ("LS", "LM", "LL"):
            self.listing(cmd)
        elif cmd == "FS":
            arg = self.read_arg()
            if arg is None:
                return
            letter = arg[0].upper() if len(arg) == 2 and arg[1] == ":" else self.fs.drive
            if letter not in self.fs.roots:
                self.io.begin()
                self.text("Invalid argument")
                self.io.flush()
                self.reply(False)
                return
            st = os.statvfs(self.fs.roots[letter])
            free = self.args.free if self.args.free is not None else st.f_bavail * st.f_frsize
            self.io.begin()
            self.text("%s Free space: %d" % (arg, min(free, 0xFFFFFFFF)))
            self.text("")
            self.io.flush()
            self.reply(True)
        elif cmd == "FZ":
            name = self.read_arg(0)
            found = self.fs.resolve(name) if name is not None and self.io.robust else None
            if found and os.path.isfile(found[2]):
                self.io.send(struct.pack("<I", os.path.getsize(found[2])))
                self.reply(True)
            else:
                self.abort = 2
                self.io.robust and self.io.robust.send_data(b" ", abort=2)
                self.reply(False)
        elif cmd in ("RE", "AC", "NA"):
            if cmd == "RE":
                self.read_arg(0)
            else:
                self.io.read_byte()
            self.reply(True)
        elif cmd == "EX":
            self.log("event exit")
            self.io.leave_robust()
            self.echoback = self.acknak = False
            self.fs.drive, self.fs.parts = sorted(self.fs.roots)[0], []
        elif cmd in ("MD", "RD", "RF", "CP", "MV"):
            self.file_command(cmd)
        elif cmd == "XF":
            self.transfer()
        else:
            self.log("event unknown %s" % cmd)

    def file_command(self, cmd):
        """Make or remove a directory, remove, copy or move a file."""
        first = self.read_arg()
        second = self.read_arg() if first is not None and cmd in ("CP", "MV") else ""
        if first is None or second is None:
            self.reply(True)  # an argument that cannot be read is answered as done, doing nothing
            return
        src = self.fs.resolve(first, create_last=cmd == "MD")
        dst = self.fs.resolve(second, create_last=True) if cmd in ("CP", "MV") else None
        ok, text = False, "Path not found."
        try:
            if src is None or (cmd in ("CP", "MV") and dst is None):
                self.abort = 3
            elif cmd == "MD":
                if os.path.exists(src[2]):
                    self.abort, text = 24, "Access denied."
                else:
                    os.mkdir(src[2])
                    ok, text = True, "Directory made"
            elif cmd == "RD":
                os.rmdir(src[2])
                ok, text = True, "Directory removed"
            elif cmd == "RF":
                if os.path.isdir(src[2]):
                    self.abort, text = 23, "Access denied."
                else:
                    os.unlink(src[2])
                    ok, text = True, "File removed"
            elif cmd == "CP":
                with open(src[2], "rb") as a, open(dst[2], "wb") as b:
                    b.write(a.read())
                ok, text = True, "File copied"
            else:
                os.replace(src[2], dst[2])
                ok, text = True, "File renamed"
        except FileNotFoundError:
            self.abort, text = 2, "File not found."
        except OSError:
            self.abort, text = 5, "Access denied."
        self.io.begin()
        self.text(text)
        self.io.flush()
        self.reply(ok)

    def listing(self, cmd):
        arg = self.read_arg()
        if arg is None:
            return
        arg = arg.replace("/", "\\")
        directory, _, pattern = arg.rpartition("\\")
        if "\\" in arg and directory.endswith(":"):
            directory += "\\"
        pattern = pattern or "*.*"
        where = self.fs.resolve(directory) if directory else (self.fs.drive, self.fs.parts, self.fs.resolve(".")[2])
        self.io.begin()
        if where is None:
            self.text("Path not found.")
            self.io.flush()
            self.reply(False)
            return
        shown = where[0] + ":\\" + "\\".join(where[1])
        self.text("Directory of %s>" % shown)
        entries = sorted(os.listdir(where[2]))
        count = 0
        for name in entries:
            if not fnmatch.fnmatch(name.lower(), pattern.lower().replace("*.*", "*")):
                continue
            if count and count % 6 == 0:
                self.io.flush()
                self.io.begin()
            count += 1
            host = os.path.join(where[2], name)
            st = os.stat(host)
            t = time.localtime(st.st_mtime)
            hour = t.tm_hour % 12 or 12
            size = "<DIR>     " if os.path.isdir(host) else "%9d " % st.st_size
            line = "%-12s %s%02d-%02d-%02d %2d:%02d%s" % (name, size, t.tm_mon, t.tm_mday, t.tm_year % 100, hour,
                                                         t.tm_min, "a" if t.tm_hour < 12 else "p")
            if cmd != "LS":
                line += " %s *NON_TAVO*" % ("-d----" if os.path.isdir(host) else "a-----")
            self.text(line)
        self.io.flush()
        self.reply(True)

    def transfer(self):
        mode = self.io.read_byte()
        name = self.read_arg(0) if mode is not None else None
        if name is None:
            self.reply(False)
            return
        self.log("rx request mode=%d name=%s" % (mode, name))
        if self.io.robust is None:
            self.plain.answer(0xFF, " request")
        ok = False
        if mode in (1, 3):
            ok = self.receive(name, mode)
        elif mode in (0, 4):
            ok = self.send_files(name)
        self.reply(ok)

    def target_for(self, name):
        found = self.fs.resolve(name, create_last=True)
        if found is None or os.path.isdir(found[2]):
            return None
        return found[2]

    def refusal(self, name, size):
        """The abort type that refuses this file, or 0: a name that is a directory or cannot be
        made, a size beyond the free space this handheld reports."""
        found = self.fs.resolve(name, create_last=True)
        if found is None:
            return 3
        if os.path.isdir(found[2]):
            return 23
        if self.args.free is not None and size > self.args.free:
            return 8
        return 0

    def receive(self, name, mode):
        if self.io.robust is None:
            size = self.plain.read_size()
            if size is None:
                return False
            if self.refusal(name, size):
                self.abort = self.refusal(name, size)
                self.log("event file-refused type=%d" % self.abort)
                self.plain.answer(0x02, " refused")
                return False
            ok, _ = self.plain.receive_file_data(lambda n: self.target_for(n if n else name), size, True)
            return ok
        r = self.io.robust
        # The name came with the request; the size follows it in the same packet, which is
        # acknowledged (or answered with the abort) only once the file is known to be wanted.
        size_bytes = bytearray()
        for i in range(4):
            b = self.io.read_byte(hold=True)
            if b is None:
                return False
            size_bytes.append(b)
        size = struct.unpack("<I", bytes(size_bytes))[0]
        self.log("rx size %d" % size)
        refused = self.refusal(name, size)
        if refused:
            self.abort = r.abort_type = refused
            self.log("event file-refused type=%d" % refused)
            self.io.rx = b""
            self.io.ack()
            # The client answers the abort with an abort data packet.
            r.recv_data(self.io.patience())
            r.abort_type = 0
            r.peer_abort = None
            return False
        self.io.ack()
        path = self.target_for(name)
        remaining = size
        with open(path + ".peer-part", "wb") as out:
            while remaining > 0:
                data = r.recv_data(self.io.patience(), ack=False)
                if data is None or r.peer_abort:
                    break
                if len(data) > remaining:
                    self.log("event file-failed packet beyond size")
                    break
                # Acknowledged once written: the sender waits for it before the next packet.
                out.write(data)
                self.io.ack()
                remaining -= len(data)
            end = self.io.read_byte() if remaining == 0 else None
        if remaining != 0 or end != 0:
            os.unlink(path + ".peer-part")
            self.log("event file-failed")
            r.peer_abort = None
            return False
        os.replace(path + ".peer-part", path)
        self.log("event file-done %s %d" % (os.path.basename(path), size))
        return True

    def send_files(self, name):
        name = name.replace("/", "\\")
        directory, _, pattern = name.rpartition("\\")
        where = self.fs.resolve(directory if directory else ".")
        files = []
        if where is not None and os.path.isdir(where[2]):
            files = [f for f in sorted(os.listdir(where[2]))
                     if fnmatch.fnmatch(f.lower(), pattern.lower()) and os.path.isfile(os.path.join(where[2], f))]
        if not files:
            self.log("event no-such-file")
            self.abort = 2
            if self.io.robust:
                self.io.robust.send_data(b" ", abort=2)
            else:
                self.plain.answer(0x02, " no file")
            return False
        ok = True
        for f in files:
            ok = self.send_one(os.path.join(where[2], f), f)
            if not ok:
                self.log("event file-failed %s" % f)
                break
        # The end of the transfer, after a failure too; in robust mode not once the peer aborted.
        if self.io.robust is None:
            self.port.write(b"\x02")
        elif self.io.robust.peer_abort is None:
            self.io.send(b"\x02")
        self.io.robust and setattr(self.io.robust, "peer_abort", None)
        self.log("tx end-of-transfer")
        return ok

    def send_one(self, path, f):
        size = os.path.getsize(path)
        if self.io.robust is None:
            self.port.write(b"\xff\x01")
            self.log("tx announce %s" % f)
            self.port.write(f.encode("cp437") + b"\x00")
            if self.plain.wait_answer() != 0xFF:
                return False
            self.plain.send_size(size)
            with open(path, "rb") as fobj:
                if not self.plain.send_file_data(fobj):
                    return False
        else:
            self.io.send(b"\xff")
            with open(path, "rb") as fobj:
                self.io.send(f.encode("cp437") + b"\x00" + struct.pack("<I", size))
                while True:
                    chunk = fobj.read(BLOCK)
                    if not chunk:
                        break
                    if not self.io.robust.send_data(chunk):
                        return False
            if not self.io.robust.send_data(b"\x00"):
                return False
        self.log("event file-sent %s %d" % (f, size))
        return True


# ---- the client ------------------------------------------------------------------------------

class Client:
    def __init__(self, port, log, faults, args):
        self.port = port
        self.log = log
        self.faults = faults
        self.args = args
        self.io = Stream(port, log, faults, args.timeout)
        self.plain = Plain(port, log, faults, args.timeout)
        self.robust_refused = args.plain

    def negotiate(self):
        """ESC R B plainly, then the four packets 0A ESC R K; True when all were acknowledged."""
        if self.robust_refused:
            return False
        self.log("tx cmd RB")
        self.port.write(b"\x1bRB")
        tx_seq = self.io.robust.tx_seq if self.io.robust else 0
        self.io.enter_robust()
        self.io.robust.tx_seq = tx_seq
        try:
            for b in b"\x0a\x1bRK":
                self.io.robust.send_data(bytes([b]))
        except LinkDown:
            self.io.leave_robust()
            self.robust_refused = True
            self.log("event robust-refused")
            return False
        self.log("event robust-on")
        return True

    def command(self, data):
        self.log("tx cmd %s" % data[1:3].decode("ascii", "replace"))
        self.io.send(data)

    def wait_for(self, wanted):
        deadline = time.monotonic() + max(self.args.timeout, 10000) / 1000.0
        while time.monotonic() < deadline:
            b = self.io.read_byte()
            if b == wanted:
                return True
            if b is None and self.io.robust is not None:
                return False
        return False

    def verdict(self, esc_read=False):
        if not esc_read and not self.wait_for(ESC):
            return None
        word = self.io.read_exact(3)
        if word == b"ACK":
            return True
        if word == b"NAK":
            if self.io.robust:
                self.io.read_byte()
            return False
        return None

    def modes_on(self):
        self.command(b"\x1bEBon!")
        if not self.wait_for(ord(";")):
            raise LinkDown()
        self.command(b"\x1bAKon!")
        if self.verdict() is None:
            raise LinkDown()

    def modes_off(self):
        self.command(b"\x1bAKoff!")
        self.wait_for(ord(";"))
        self.command(b"\x1bEBoff!")

    def text_until_esc(self):
        out = bytearray()
        while True:
            b = self.io.read_byte()
            if b is None:
                raise LinkDown()
            if b == ESC:
                return out.decode("cp437", "replace")
            out.append(b)

    def op_drives(self):
        self.modes_on()
        self.command(b"\x1bAD")
        text = self.text_until_esc()
        ok = self.verdict(True)
        self.modes_off()
        lines = [l.strip("\r\n") for l in text.replace("\r", "").split("\n")]
        drives = [l.split(" ", 1)[0] for l in lines if len(l) >= 2 and l[1] == ":" and ">" not in l]
        return bool(ok) and bool(drives), " ".join(drives)

    def op_dir(self, path):
        self.modes_on()
        self.command(b"\x1bLS" + path.encode("cp437") + b"!")
        text = self.text_until_esc()
        ok = self.verdict(True)
        self.modes_off()
        names = [l.split()[0] for l in text.replace("\r", "").split("\n")[2:] if l and not l.endswith(">;")]
        return bool(ok), " ".join(names)

    def op_get(self, remote, local):
        self.command(b"\x1bXF\x04" + remote.encode("cp437") + b"\x00")
        robust = self.io.robust is not None
        if not robust and self.plain.wait_answer() != 0xFF:
            return False, "request refused"
        b = self.io.read_byte() if robust else self.plain.wait_answer()
        if b != 0xFF:
            return False, "no file"
        if robust:
            name = bytearray()
            while True:
                c = self.io.read_byte()
                if c is None:
                    return False, "no name"
                if c == 0:
                    break
                name.append(c)
            size = struct.unpack("<I", self.io.read_exact(4))[0]
            tmp, remaining = local + ".peer-part", size
            with open(tmp, "wb") as out:
                while remaining > 0:
                    data = self.io.read_exact(min(remaining, BLOCK))
                    if data is None:
                        os.unlink(tmp)
                        return False, "cut"
                    out.write(data)
                    remaining -= len(data)
            if self.io.read_byte() != 0 or self.io.read_byte() != 2:
                os.unlink(tmp)
                return False, "bad end"
            os.replace(tmp, local)
            return True, "%d" % size
        if self.plain.wait_answer((0x01, 0x02)) != 0x01:
            return False, "no name"
        name = bytearray()
        while True:
            c = self.port.read_byte(self.plain.timeout)
            if c is None:
                return False, "no name"
            if c == 0:
                break
            name.append(c)
        self.plain.answer(0xFF, " name")
        size = self.plain.read_size()
        if size is None:
            return False, "no size"
        ok, _ = self.plain.receive_file_data(lambda n: local, size, False)
        if not ok:
            return False, "file failed"
        end = self.port.read_byte(self.plain.timeout)
        return end == 0x02, "%d" % size

    def op_send(self, local, remote):
        size = os.path.getsize(local)
        robust = self.io.robust is not None
        self.command(b"\x1bXF\x01")
        if robust:
            self.io.send(remote.encode("cp437") + b"\x00" + struct.pack("<I", size))
            with open(local, "rb") as fobj:
                while True:
                    chunk = fobj.read(BLOCK)
                    if not chunk:
                        break
                    if not self.io.robust.send_data(chunk):
                        return False, "abort %s" % self.io.robust.peer_abort
            ok = self.io.robust.send_data(b"\x00")
            return ok, "%d" % size
        self.port.write(remote.encode("cp437") + b"\x00")
        if self.plain.wait_answer() != 0xFF:
            return False, "request refused"
        self.plain.send_size(size)
        name = NAME_MARK + remote.encode("cp437") + b"\x00" + struct.pack("<I", size)[:3]
        if not self.plain.send_block(name, name_block=True):
            return False, "name refused"
        with open(local, "rb") as fobj:
            ok = self.plain.send_file_data(fobj)
        return ok, "%d" % size

    def op_flood(self, name, count):
        """Pushes a file to a name the server cannot create, then resends the packet with the name
        count times. Every duplicate must be answered (acknowledged or answered with the abort)."""
        if self.io.robust is None:
            return False, "needs robust mode"
        r = self.io.robust
        self.command(b"\x1bXF\x01")
        seq = r.tx_seq
        wire = r.wire_data(seq, name.encode("cp437") + b"\x00" + struct.pack("<I", 4096))
        self.log("tx data seq=%d name %s" % (seq, name))
        self.port.write(wire)
        first = r.read_frame(self.args.timeout)
        if first is None:
            return False, "no answer to the name"
        self.log("rx %s %s" % (first[0], first[3]))
        answered = 0
        for i in range(count):
            self.port.write(wire)
            frame = r.read_frame(self.args.timeout)
            if frame is None:
                self.log("event flood unanswered at %d" % i)
                break
            if frame[0] in ("ack", "abort"):
                answered += 1
        self.log("event flood sent=%d answered=%d" % (count, answered))
        # Close the transfer as the abort asks: an abort data packet with the next sequence bit.
        r.tx_seq = seq ^ 1
        try:
            r.send_data(b" ", abort=first[3] if first[0] == "abort" else 20)
        except LinkDown:
            pass
        return answered == count, "%d/%d" % (answered, count)

    def run_action(self, action):
        words = action.split()
        verb = words[0]
        if verb == "sleep":
            time.sleep(float(words[1]))
            return True, ""
        if verb == "negotiate":
            ok = self.negotiate()
            return ok, "robust" if ok else "refused"
        # Like the library, every operation starts with the negotiation; a robust client whose
        # negotiation is refused fails the action instead of falling back, so a retry is immediate.
        if not self.args.plain and not self.negotiate():
            self.robust_refused = False
            return False, "robust refused"
        if verb == "drives":
            return self.op_drives()
        if verb == "dir":
            return self.op_dir(words[1] if len(words) > 1 else "")
        if verb == "get":
            return self.op_get(words[1], words[2])
        if verb == "send":
            return self.op_send(words[1], words[2])
        if verb == "flood":
            return self.op_flood(words[1], int(words[2]))
        if verb == "exit":
            self.command(b"\x1bEX")
            return True, ""
        return False, "unknown action"

    def run(self):
        all_ok = True
        for action in self.args.do or []:
            tries = 1 + self.args.retries
            for attempt in range(tries):
                try:
                    ok, detail = self.run_action(action)
                except LinkDown:
                    ok, detail = False, "link down"
                    self.io.leave_robust()
                self.log("event action %s %s attempt=%d" % (action.split()[0], "ok" if ok else "fail", attempt))
                if ok or attempt == tries - 1:
                    break
                self.port.pending.clear()
                self.robust_refused = self.args.plain
            print("RESULT %s %s %s attempts=%d" % (action.split()[0], "ok" if ok else "fail", detail, attempt + 1),
                  flush=True)
            all_ok = all_ok and ok
        return 0 if all_ok else 1


def self_test():
    """The wire forms this peer builds, against known bytes."""
    robust = Robust(None, Log(None), Faults([]), 3000)
    cases = [
        ("CRC-16/CCITT-FALSE check value", "%04x" % crc_ccitt(b"123456789"), "29b1"),
        ("CRC-16/XMODEM check value", "%04x" % crc_xmodem(b"123456789"), "31c3"),
        ("data packet 'A', sequence 0", robust.wire_data(0, b"A").hex(" "), "95 00 41 95 02 23 d2"),
        ("0x95 in a payload is doubled", robust.wire_data(1, b"\x95").hex(" ")[:17], "95 01 95 95 95 02"),
        ("plain block 'A'", plain_block(b"A").hex(" "), "01 41 02 e5 58"),
        ("plain block escapes 01 02 03, not 04", plain_block(b"\x01\x02\x03\x04").hex(" ")[:26],
         "01 03 04 03 05 03 06 04 02"),
        ("name block CRC is one more", "%d" % (struct.unpack("<H", plain_block(b"x", True)[-2:])[0]
                                                - struct.unpack("<H", plain_block(b"x")[-2:])[0]), "1"),
    ]
    acks = []
    robust.port = type("Capture", (), {"write": lambda self, data: acks.append(bytes(data))})()
    robust.send_ack(0)
    cases.append(("acknowledgement of sequence 0", acks[0].hex(" "), "95 04 74 a1"))
    bad = [c for c in cases if c[1] != c[2]]
    for name, got, want in bad:
        print("self-test: %s: %s, not %s" % (name, got, want))
    print("self-test: %d of %d right" % (len(cases) - len(bad), len(cases)))
    return 1 if bad else 0


def main():
    if sys.argv[1:] == ["self-test"]:
        return self_test()
    parser = argparse.ArgumentParser(description="independent peer of the Quillo serial link")
    parser.add_argument("role", choices=["handheld", "client"])
    parser.add_argument("--device", help="serial device or pty to open; default: a new pseudo-terminal")
    parser.add_argument("-d", "--drive", action="append", help="handheld: LETTER=DIR (repeatable)")
    parser.add_argument("--no-robust", action="store_true", help="handheld: refuse robust mode")
    parser.add_argument("--free", type=int, help="handheld: the free space it reports (bytes)")
    parser.add_argument("--plain", action="store_true", help="client: do not negotiate robust mode")
    parser.add_argument("--do", action="append", help="client: an action (negotiate, drives, dir P, "
                        "get REMOTE LOCAL, send LOCAL REMOTE, flood NAME COUNT, exit, sleep S)")
    parser.add_argument("--retries", type=int, default=0, help="client: tries again after a failed action")
    parser.add_argument("--timeout", type=int, default=3000, help="per-read time-out in ms")
    parser.add_argument("--log", help="append one line per packet, block and answer to this file")
    parser.add_argument("--fault", action="append", help="KIND:INDEX[:ARG] (see README)")
    args = parser.parse_args()

    log = Log(args.log)
    faults = Faults(args.fault)
    port, _keep = open_line(args.device, log)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    if args.role == "handheld":
        def watch_stdin():
            try:
                while os.read(0, 1024):
                    pass
            except OSError:
                pass
            os._exit(0)
        threading.Thread(target=watch_stdin, daemon=True).start()
        print("READY", flush=True)
        Handheld(port, log, faults, args).run()
        return 0
    return Client(port, log, faults, args).run()


if __name__ == "__main__":
    sys.exit(main())
