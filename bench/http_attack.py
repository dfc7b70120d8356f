#!/usr/bin/env python3
"""Attacks on a management interface, for bench/http_load.sh.

    http_attack.py MODE PORT SERVER_PID URL

MODE is one of framing, stalled, burst, churn (see http_load.sh); the
server listens on 127.0.0.1:PORT and runs as SERVER_PID, whose CPU time and
resident memory are read from /proc.  Prints one indented line of figures.
Every loop is bounded in time; every socket is closed before it returns.
"""

import os
import resource
import select
import socket
import statistics
import subprocess
import sys
import threading
import time

MODE, PORT, PID, URL = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
HOST = b"Host: 127.0.0.1\r\n"
STATUS = b"GET /status HTTP/1.1\r\n" + HOST + b"\r\n"


def raise_file_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))


def cpu_seconds():
    """The server's user and system time so far."""
    with open(f"/proc/{PID}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_mib():
    with open(f"/proc/{PID}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def connect(timeout=5.0):
    return socket.create_connection(("127.0.0.1", PORT), timeout=timeout)


def readable(socks, timeout):
    """Those of `socks` with bytes or an end to read (poll: select() stops
    at descriptor 1024)."""
    poller = select.poll()
    by_fd = {}
    for sock in socks:
        poller.register(sock, select.POLLIN)
        by_fd[sock.fileno()] = sock
    return [by_fd[fd] for fd, _ in poller.poll(timeout * 1000)]


def content_length(head):
    for line in bytes(head).split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return int(value)
    return 0


def read_answer(sock):
    """One whole answer (header and Content-Length bytes), or None."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = content_length(head)
    while len(body) < length:
        chunk = sock.recv(max(65536, length - len(body)))
        if not chunk:
            return None
        body += chunk
    return head, body


def fetch(path, timeout=5.0):
    """Seconds for `path` on a new connection, or None when it failed."""
    start = time.monotonic()
    try:
        with connect(timeout) as sock:
            sock.sendall(b"GET " + path + b" HTTP/1.1\r\n" + HOST + b"\r\n")
            answer = read_answer(sock)
    except OSError:
        return None
    if answer is None or not answer[0].startswith(b"HTTP/1.1 200"):
        return None
    return time.monotonic() - start


def ms(seconds):
    return f"{seconds * 1000:.1f} ms"


def percentiles(times):
    if not times:
        return "none answered"
    times = sorted(times)
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
    return f"p50 {ms(statistics.median(times))}, p99 {ms(p99)}"


def good_client(seconds):
    """A client that asks for "/status" every 50 ms for `seconds`."""
    times, failed, end = [], 0, time.monotonic() + seconds
    while time.monotonic() < end:
        took = fetch(b"/status")
        if took is None:
            failed += 1
        else:
            times.append(took)
        time.sleep(0.05)
    return f"{percentiles(times)}, {failed} of {failed + len(times)} failed"


class Background(threading.Thread):
    """Runs `work(stop)` until stop is set."""

    def __init__(self, work):
        super().__init__(daemon=True)
        self.stop = threading.Event()
        self.work = work

    def run(self):
        self.work(self.stop)

    def finish(self):
        self.stop.set()
        self.join(30)


def framing():
    """130 connections whose chunk line never ends, each sent once and held
    for 10 s, as a client that renews them every 10 s would.  A GET with a
    body: the management pages refuse any other method before its body."""
    request = (b"GET / HTTP/1.1\r\n" + HOST + b"Transfer-Encoding: chunked\r\n\r\n"
               b"3;a=" + b"x" * 30000 + b"\r\nabc\r\n0\r\n\r\n")
    start_cpu = cpu_seconds()
    socks = []
    for _ in range(130):
        sock = connect()
        sock.setblocking(False)
        try:
            sock.send(request)
        except OSError:
            pass
        socks.append(sock)
    good = good_client(10)
    used = cpu_seconds() - start_cpu
    answered = len(readable(socks, 0))
    for sock in socks:
        sock.close()
    print(f"    130 chunk lines of 30,000 bytes, 10 s: server CPU {used:.2f} s, "
          f"{answered} of 130 answered or closed; a good client's \"/status\" "
          f"{good}")


def stalled():
    """200 connections that ask for the document and never read."""
    fetch(b"/status", 30)  # one document written before
    before = rss_mib()
    socks = []
    for _ in range(200):
        sock = connect()
        sock.sendall(STATUS)
        socks.append(sock)
    peak, end = before, time.monotonic() + 5
    while time.monotonic() < end:
        peak = max(peak, rss_mib())
        time.sleep(0.01)
    for sock in socks:
        sock.close()
    time.sleep(3)
    after = rss_mib()
    print(f"    200 \"/status\" clients that never read, 150,000 targets: "
          f"RSS {before:.0f} MiB before, {peak:.0f} MiB at the peak, "
          f"{after:.0f} MiB 3 s after they left")


def burst_once(delay):
    """1,024 "/status" at once, then "/" after `delay` seconds; the burst's
    answers are read meanwhile.  Returns ("/" seconds or None, seconds until
    every document was read, how many were)."""
    socks = [connect(30) for _ in range(1024)]
    start = time.monotonic()
    for sock in socks:
        sock.sendall(STATUS)
    done = [0, 0.0]

    def drain(stop):
        buffers = {sock: bytearray() for sock in socks}
        for sock in socks:
            sock.setblocking(False)
        while buffers and not stop.is_set():
            for sock in readable(list(buffers), 0.1):
                try:
                    chunk = sock.recv(1 << 20)
                except OSError:
                    chunk = b""
                buffer = buffers[sock]
                buffer += chunk
                head_end = buffer.find(b"\r\n\r\n")
                whole = (head_end >= 0 and len(buffer) >=
                         head_end + 4 + content_length(buffer[:head_end]))
                if whole and buffer.startswith(b"HTTP/1.1 200"):
                    done[0] += 1
                if whole or not chunk:
                    del buffers[sock]
                    sock.close()
        done[1] = time.monotonic() - start
        for sock in buffers:
            sock.close()

    reader = Background(drain)
    reader.start()
    time.sleep(delay)
    root = fetch(b"/", 10)
    reader.join(60)
    reader.finish()
    return root, done[1], done[0]


def burst():
    rows = []
    for delay in (0.0, 0.5, 0.0, 0.5):
        rows.append((delay,) + burst_once(delay))
        time.sleep(1)
    roots = "; ".join(
        f"sent {'at once' if delay == 0 else f'{delay} s later'} "
        f"{ms(root) if root is not None else 'no answer'}"
        for delay, root, _, _ in rows)
    reads = ", ".join(f"{read} in {took:.1f} s" for _, _, took, read in rows)
    print(f"    1,024 \"/status\" at once, 50,000 targets: \"/\" {roots}; "
          f"documents read: {reads}")


def churn():
    """1,100 slow clients that send a byte a second and reconnect as soon
    as they are closed; fresh good clients meanwhile."""
    slow_start = b"GET /status HTTP/1.1\r\n" + HOST + b"X-Slow: "
    reconnects = [0]

    def open_slow():
        while True:
            try:
                sock = connect()
                sock.setblocking(False)
                sock.send(slow_start)
                return sock
            except OSError:
                time.sleep(0.01)

    def attack(stop):
        poller = select.poll()
        socks = {}

        def add():
            sock = open_slow()
            socks[sock.fileno()] = sock
            poller.register(sock, select.POLLIN)

        def renew(fd):
            poller.unregister(fd)
            socks.pop(fd).close()
            add()
            reconnects[0] += 1

        for _ in range(1100):
            add()
        next_byte = time.monotonic() + 1
        while not stop.is_set():
            for fd, _ in poller.poll(50):
                try:
                    ended = not socks[fd].recv(4096)
                except OSError:
                    ended = True
                if ended:
                    renew(fd)
            if time.monotonic() >= next_byte:
                next_byte += 1
                for fd in list(socks):
                    try:
                        socks[fd].send(b"a")
                    except OSError:
                        renew(fd)
        for sock in socks.values():
            sock.close()

    attacker = Background(attack)
    attacker.start()
    time.sleep(3)  # the server is full
    start_cpu, start_reconnects, start = cpu_seconds(), reconnects[0], time.monotonic()
    times, failed = [], 0
    for _ in range(99):
        took = fetch(b"/status")
        if took is None:
            failed += 1
        else:
            times.append(took)
    seconds = time.monotonic() - start
    rate = (reconnects[0] - start_reconnects) / seconds
    used = cpu_seconds() - start_cpu
    wrk = subprocess.run(["wrk", "-t1", "-c10", "-d10s", "--timeout", "5s", URL + "/status"],
                         capture_output=True, text=True).stdout
    attacker.finish()
    requests = next((line.split()[0] for line in wrk.splitlines()
                     if "requests in" in line), "?")
    errors = next((line.strip() for line in wrk.splitlines()
                   if "Socket errors" in line), "no socket errors")
    print(f"    1,100 slow clients reconnecting: {failed} of 99 fresh \"/status\" "
          f"failed ({percentiles(times)}) in {seconds:.1f} s, meanwhile "
          f"{rate:.0f} reconnections/s and server CPU {used:.2f} s; "
          f"then wrk 10 s: {requests} requests, {errors}")


raise_file_limit()
{"framing": framing, "stalled": stalled, "burst": burst, "churn": churn}[MODE]()
