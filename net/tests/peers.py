#!/usr/bin/python3
# Misbehaving peers for the connectivity test, each serving until killed.
#
#   peers.py dns ADDR MODE    a DNS server on ADDR:53 whose every reply is
#                             hostile: truncated, count (65535 answers
#                             announced, none present), label (a label
#                             longer than the packet), loop (answer names
#                             that point at themselves), silent
#   peers.py http ADDR MODE [FILE]
#                             a web server on ADDR:80: silent (accepts and
#                             never answers), endless (a status line, then
#                             headers for ever), binary (bytes that are no
#                             HTTP), trickle (the status line a byte at a
#                             time), record (saves the request to FILE
#                             and answers 200)
import socket
import sys
import threading
import time


def dns(addr, mode):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, 53))
    while True:
        query, peer = s.recvfrom(512)
        if mode == "silent" or len(query) < 12:
            continue
        head = query[:2] + b"\x81\x80"
        question = query[12:]
        if mode == "truncated":
            # A whole header, then the question cut short.
            reply = query[:2] + b"\x83\x80\x00\x01\x00\x01\x00\x00\x00\x00" + question[:3]
        elif mode == "count":
            reply = head + b"\x00\x01\xff\xff\x00\x00\x00\x00" + question
        elif mode == "label":
            reply = head + b"\x00\x01\x00\x01\x00\x00\x00\x00" + question + b"\x3f" + b"x" * 10
        elif mode == "loop":
            at = 12 + len(question)
            self_ptr = bytes([0xC0 | (at >> 8), at & 0xFF])
            # Each answer's name points at itself; the records are AAAA.
            record = b"\x00\x1c\x00\x01\x00\x00\x00\x3c\x00\x10" + b"\xfd" + b"\x00" * 15
            reply = head + b"\x00\x01\x00\x03\x00\x00\x00\x00" + question
            reply += (self_ptr + record) * 3
        else:
            continue
        s.sendto(reply, peer)


def serve_http(conn, mode, record=None):
    try:
        request = conn.recv(1024)
        if record:
            while b"\r\n\r\n" not in request and len(request) < 4096:
                more = conn.recv(1024)
                if not more:
                    break
                request += more
            with open(record, "wb") as f:
                f.write(request)
            conn.sendall(b"HTTP/1.0 200 OK\r\n\r\n")
        elif mode == "silent":
            time.sleep(3600)
        elif mode == "endless":
            conn.sendall(b"HTTP/1.0 200 OK\r\n")
            while True:
                conn.sendall(b"X-Padding: " + b"p" * 1000 + b"\r\n")
        elif mode == "binary":
            while True:
                conn.sendall(bytes(range(256)) * 16)
        elif mode == "trickle":
            for b in b"HTTP/1.0 204 No Content\r\n\r\n":
                conn.sendall(bytes([b]))
                time.sleep(0.02)
    except OSError:
        pass
    finally:
        conn.close()


def http(addr, mode, record=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, 80))
    s.listen(8)
    while True:
        conn, _ = s.accept()
        threading.Thread(target=serve_http, args=(conn, mode, record), daemon=True).start()


if __name__ == "__main__":
    kind, addr, mode = sys.argv[1:4]
    if kind == "dns":
        dns(addr, mode)
    else:
        http(addr, mode, *sys.argv[4:5])
