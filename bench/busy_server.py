#!/usr/bin/python3
"""A busy HTTP server for bench/busy_server.sh: serves one file (GET, HEAD,
single byte ranges, keep-alive) on 127.0.0.1 and refuses with "503" and a
Retry-After header every connection beyond LIMIT open at once (LIMIT 0:
every request). Prints its port on the first line of stdout, then serves
until killed. At exit (SIGTERM) it prints the most connections it saw open
at once and the counts of 200, 206 and 503 answers to stderr.

usage: busy_server.py FILE LIMIT RETRY_AFTER
"""
import os
import signal
import socket
import sys
import threading

path, limit, retry_after = sys.argv[1], int(sys.argv[2]), sys.argv[3]
with open(path, "rb") as f:
    data = memoryview(f.read())
size = len(data)

lock = threading.Lock()
open_now = 0
most = 0
answers = {200: 0, 206: 0, 503: 0}


def count(status):
    with lock:
        answers[status] = answers.get(status, 0) + 1


def read_head(conn, pending):
    while b"\r\n\r\n" not in pending:
        block = conn.recv(65536)
        if not block:
            return None, b""
        pending += block
    head, _, rest = pending.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


def asked_range(head):
    for line in head.split("\r\n")[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "range":
            spec = value.strip()
            if spec.startswith("bytes="):
                first, _, last = spec[6:].partition("-")
                if first.isdigit():
                    first = int(first)
                    last = int(last) if last.isdigit() else size - 1
                    return first, min(last, size - 1)
    return None


def serve(conn):
    global open_now
    refused = False
    with lock:
        open_now += 1
        refused = limit > 0 and open_now > limit
        globals()["most"] = max(most, open_now)
    try:
        pending = b""
        while True:
            head, pending = read_head(conn, pending)
            if head is None:
                return
            method = head.split(" ", 1)[0]
            if refused or limit == 0:
                count(503)
                conn.sendall(("HTTP/1.1 503 Busy\r\nRetry-After: %s\r\nContent-Length: 4\r\n"
                              "Connection: close\r\n\r\nbusy" % retry_after).encode())
                return
            r = asked_range(head)
            if r and r[0] >= size:
                conn.sendall(b"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n")
                continue
            first, last = r if r else (0, size - 1)
            status = 206 if r else 200
            count(status)
            lines = ["HTTP/1.1 %d %s" % (status, "Partial Content" if r else "OK"),
                     "Content-Type: application/octet-stream", "Accept-Ranges: bytes",
                     'ETag: "busy1"', "Content-Length: %d" % (last - first + 1)]
            if r:
                lines.append("Content-Range: bytes %d-%d/%d" % (first, last, size))
            conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
            if method != "HEAD":
                conn.sendall(data[first:last + 1])
    except OSError:
        pass
    finally:
        with lock:
            open_now -= 1
        conn.close()


def report(*_):
    sys.stderr.write("most open at once %d; answers %s\n" % (most, answers))
    sys.stderr.flush()
    os._exit(0)


signal.signal(signal.SIGTERM, report)
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(64)
print(listener.getsockname()[1], flush=True)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
