#!/usr/bin/python3
"""A domain's mail server for the browser tests: aiosmtpd on 127.0.0.1.

usage: mail_sink.py FOLDER
Prints "READY <port>", then "DELIVERED <file>" for every message, stored as
FOLDER/<n>.eml with the bytes as received. Ends on SIGTERM.
"""
import os
import random
import signal
import socket
import sys
import threading


def main(folder):
    from aiosmtpd.controller import Controller

    count = [0]
    lock = threading.Lock()

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            with lock:
                count[0] += 1
                path = os.path.join(folder, "%d.eml" % count[0])
            with open(path, "wb") as f:
                f.write(envelope.original_content or envelope.content)
            print("DELIVERED " + path, flush=True)
            return "250 OK"

    # The mail server's port column is a smallint: a free port below 32768.
    port = None
    for candidate in random.sample(range(20000, 32000), 200):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", candidate))
            except OSError:
                continue
        port = candidate
        break
    controller = Controller(Handler(), hostname="127.0.0.1", port=port)
    controller.start()
    print("READY %d" % port, flush=True)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    done.wait()
    controller.stop()


if __name__ == "__main__":
    main(sys.argv[1])
