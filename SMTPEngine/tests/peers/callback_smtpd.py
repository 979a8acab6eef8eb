#!/usr/bin/python3
"""A mail exchanger for call-back checks (aiosmtpd).

RCPT TO a mailbox whose local part is "busy" gets 450, "gone" 550, any other
250. Prints "READY <port>" when it listens on 127.0.0.1, then
"RCPT <address>" for every RCPT it answers.
"""
import socket
import threading
import warnings

from aiosmtpd.controller import Controller

ANSWERS = {"busy": "450 Mailbox busy, try later", "gone": "550 No such user here"}


def say(text):
    print(text, flush=True)


class Handler:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        say("RCPT %s" % address)
        answer = ANSWERS.get(address.split("@")[0].lower(), "250 OK")
        if answer.startswith("250"):
            envelope.rcpt_tos.append(address)
        return answer


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    warnings.filterwarnings("ignore")
    controller = Controller(Handler(), hostname="127.0.0.1", port=free_port())
    controller.start()
    say("READY %d" % controller.port)
    threading.Event().wait()  # until the test stops us


if __name__ == "__main__":
    main()
