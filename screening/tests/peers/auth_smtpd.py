#!/usr/bin/python3
"""An SMTP server with AUTH for the verification-client tests (aiosmtpd).

usage: auth_smtpd.py MODE USER PASSWORD
MODE "login": LOGIN and CRAM-MD5 offered; "cram-only": only CRAM-MD5;
"any": LOGIN for every user name and password (USER and PASSWORD unused).
All require AUTH before MAIL. Prints "READY <port>" when it listens on
127.0.0.1, then "SEEN <verb>" for every command and "AUTHENTICATED <user>"
for every successful log-on.
"""
import asyncio
import hmac
import os
import socket
import sys
import threading
import warnings

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def say(text):
    print(text, flush=True)


class Handler:
    def __init__(self, user, password):
        self.user = user.encode()
        self.password = password.encode()

    async def auth_CRAM__MD5(self, server, args):
        challenge = b"<%d.%d@peer.test>" % (os.getpid(), int.from_bytes(os.urandom(4), "big"))
        response = await server.challenge_auth(challenge)
        if not isinstance(response, bytes) or b" " not in response:
            return AuthResult(success=False, handled=False)
        user, digest = response.rsplit(b" ", 1)
        expected = hmac.new(self.password, challenge, "md5").hexdigest().encode()
        ok = user == self.user and hmac.compare_digest(digest, expected)
        if ok:
            say("AUTHENTICATED %s" % user.decode())
        return AuthResult(success=ok, handled=False)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        envelope.rcpt_tos.append(address)
        return "250 OK"


def Authenticator(user, password, anyone=False):
    def check(server, session, envelope, mechanism, auth_data):
        ok = isinstance(auth_data, LoginPassword) and (anyone or (
            auth_data.login == user.encode() and auth_data.password == password.encode()))
        if ok:
            say("AUTHENTICATED %s" % auth_data.login.decode())
        return AuthResult(success=ok, handled=False)
    return check


class SeeingSMTP(SMTP):
    async def smtp_EHLO(self, arg):
        say("SEEN EHLO")
        await super().smtp_EHLO(arg)

    async def smtp_AUTH(self, arg):
        say("SEEN AUTH")
        await super().smtp_AUTH(arg)

    async def smtp_MAIL(self, arg):
        say("SEEN MAIL")
        await super().smtp_MAIL(arg)

    async def smtp_RCPT(self, arg):
        say("SEEN RCPT")
        await super().smtp_RCPT(arg)

    async def smtp_QUIT(self, arg):
        say("SEEN QUIT")
        await super().smtp_QUIT(arg)


class SeeingController(Controller):
    def __init__(self, handler, exclude, **kwargs):
        self.exclude = exclude
        super().__init__(handler, **kwargs)

    def factory(self):
        return SeeingSMTP(self.handler, auth_require_tls=False, auth_required=True,
                          auth_exclude_mechanism=self.exclude,
                          authenticator=Authenticator(sys.argv[2], sys.argv[3], sys.argv[1] == "any"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    # No TLS on loopback in tests: aiosmtpd's warning about it says nothing new.
    warnings.filterwarnings("ignore")
    mode, user, password = sys.argv[1:4]
    exclude = ["PLAIN"] if mode in ("login", "any") else ["PLAIN", "LOGIN"]
    controller = SeeingController(Handler(user, password), exclude, hostname="127.0.0.1", port=free_port())
    controller.start()
    say("READY %d" % controller.port)
    threading.Event().wait()  # until the test stops us


if __name__ == "__main__":
    main()
