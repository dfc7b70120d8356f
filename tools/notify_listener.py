#!/usr/bin/env python3
"""Stands in for systemd's notification socket in the tool's tests.

Binds an AF_UNIX datagram socket at PATH and writes one line to OUT for each
message received: the receive time on CLOCK_MONOTONIC in microseconds, then
the message with its line breaks written as '|'.  With --get PORT, the first
READY=1 is answered, before the next message is read, by a GET of /status
from 127.0.0.1:PORT, written as a line "TIME GET <status line>" (or
"GET failed: <reason>").  Ends on SIGTERM or after --seconds.

usage: notify_listener.py PATH OUT [--get PORT] [--seconds N]
"""
import argparse
import signal
import socket
import sys
import time


def now_usec():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000


def fetch_status(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as conn:
            conn.sendall(b"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         b"Connection: close\r\n\r\n")
            return conn.recv(4096).split(b"\r\n", 1)[0].decode()
    except OSError as error:
        return "GET failed: %s" % error


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("path")
    parser.add_argument("out")
    parser.add_argument("--get", type=int)
    parser.add_argument("--seconds", type=float, default=120)
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    deadline = time.monotonic() + args.seconds
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    listener.bind(args.path)
    fetched = False
    with open(args.out, "w", buffering=1) as out:
        out.write("%d LISTENING\n" % now_usec())
        while time.monotonic() < deadline:
            listener.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                message = listener.recv(65536).decode("utf-8", "replace")
            except socket.timeout:
                break
            out.write("%d %s\n" % (now_usec(), message.replace("\n", "|")))
            if args.get and not fetched and "READY=1" in message.split("\n"):
                fetched = True
                out.write("%d GET %s\n" % (now_usec(), fetch_status(args.get)))


if __name__ == "__main__":
    main()
