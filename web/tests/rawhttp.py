#!/usr/bin/env python3
"""Sends stdin's bytes to 127.0.0.1:PORT over a raw socket and prints what
comes back until the server closes. Usage: rawhttp.py PORT"""
import socket
import sys

port = int(sys.argv[1])
data = sys.stdin.buffer.read()
s = socket.create_connection(("127.0.0.1", port), timeout=60)
try:
    s.sendall(data)
except OSError:
    pass  # the server may answer and close before it has read everything
out = b""
try:
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        out += chunk
except OSError:
    pass
sys.stdout.buffer.write(out)
