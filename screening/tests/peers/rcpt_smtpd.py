#!/usr/bin/python3
"""An SMTP server that knows a fixed set of mailboxes (aiosmtpd).

usage: rcpt_smtpd.py ADDRESS...
RCPT TO one of the addresses (case ignored) gets 250, any other 550; an
address written "450:ADDRESS" gets 450 (a mailbox busy for now). Prints
"READY <port>" when it listens on 127.0.0.1, then "RCPT <address>" for every
RCPT it answers.
"""
import socket
import sys
import threading
import warnings

from aiosmtpd.controller import Controller


def say(text):
    print(text, flush=True)


class Handler:
    def __init__(self, known):
        self.known = {a.lower() for a in known if not a.startswith("450:")}
        self.busy = {a[4:].lower() for a in known if a.startswith("450:")}

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        say("RCPT %s" % address)
        if address.lower() in self.busy:
            return "450 Mailbox busy, try later"
        if address.lower() in self.known:
            envelope.rcpt_tos.append(address)
            return "250 OK"
        return "550 No such user here"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    warnings.filterwarnings("ignore")
    controller = Controller(Handler(sys.argv[1:]), hostname="127.0.0.1", port=free_port())
    controller.start()
    say("READY %d" % controller.port)
    threading.Event().wait()  # until the test stops us


if __name__ == "__main__":
    main()
