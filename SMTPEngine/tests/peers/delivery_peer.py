#!/usr/bin/python3
"""SMTP servers for the delivery-client tests.

usage: delivery_peer.py aio MODE USER PASSWORD CERT KEY
    aiosmtpd with STARTTLS (the certificate and key) and AUTH CRAM-MD5 and
    LOGIN. MODE is a comma list of: "cram-refused" (every CRAM-MD5 log-on
    fails), "starttls-454" (STARTTLS refused), "auth-before-tls" (AUTH is
    offered only before TLS), "no-tls" (STARTTLS not offered), "plain-only"
    (AUTH offers PLAIN alone), "refuse-VERB-CODE" (VERB, one of STARTTLS,
    AUTH, MAIL, RCPT and DATA, answered with CODE).
usage: delivery_peer.py script MODE DUMPFILE
    A scripted server speaking raw lines. MODE: "plain", "nonnumeric" (MAIL
    gets a reply without a code), "longline" (EHLO's answer holds a line of
    4000 characters), "data-451" (the end of data gets 451), "rcpt-451-once"
    (the first RCPT of the peer's life gets 451), "hold-greeting-once" and
    "hold-data-once" (the first connection hears no greeting, or no reply
    once data has come: the peer prints "HOLDING" and waits for the client
    to go), "hold-second-mail" (the same for the second MAIL of the peer's
    life). The DATA bytes
    as received, dots and line ends untouched, go to DUMPFILE.

Both listen on 127.0.0.1 (or PEER_ADDRESS, port PEER_PORT when set), print
"READY <port>", then "SEEN <verb>" for every
command, "TLS ON" when a handshake completed, "AUTHENTICATED <user>" and
"DELIVERED <recipient>".
"""
import asyncio
import hmac
import os
import socket
import ssl
import sys
import threading
import warnings


def say(text):
    print(text, flush=True)


LISTEN_ADDRESS = os.environ.get("PEER_ADDRESS", "127.0.0.1")


def free_port():
    if os.environ.get("PEER_PORT"):
        return int(os.environ["PEER_PORT"])
    with socket.socket() as s:
        s.bind((LISTEN_ADDRESS, 0))
        return s.getsockname()[1]


def run_aio(modes, user, password, cert, key):
    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

    refusals = {}
    for mode in modes:
        if mode.startswith("refuse-"):
            verb, code = mode[len("refuse-"):].rsplit("-", 1)
            refusals[verb] = code

    class Handler:
        async def auth_CRAM__MD5(self, server, args):
            challenge = b"<%d.%d@peer.test>" % (os.getpid(), int.from_bytes(os.urandom(4), "big"))
            response = await server.challenge_auth(challenge)
            if not isinstance(response, bytes) or b" " not in response:
                return AuthResult(success=False, handled=False)
            name, digest = response.rsplit(b" ", 1)
            expected = hmac.new(password.encode(), challenge, "md5").hexdigest().encode()
            ok = ("cram-refused" not in modes and name == user.encode()
                  and hmac.compare_digest(digest, expected))
            if ok:
                say("AUTHENTICATED CRAM-MD5 %s" % name.decode())
            return AuthResult(success=ok, handled=False)

        async def handle_EHLO(self, server, session, envelope, hostname, responses):
            session.host_name = hostname
            if "auth-before-tls" in modes and session.ssl is not None:
                responses = [r for r in responses if "AUTH" not in r]
            if "no-tls" in modes:
                responses = [r for r in responses if "STARTTLS" not in r]
            return responses

        async def handle_DATA(self, server, session, envelope):
            for rcpt in envelope.rcpt_tos:
                say("DELIVERED %s" % rcpt)
            return "250 OK"

    def check(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login == user.encode()
              and auth_data.password == password.encode())
        if ok:
            say("AUTHENTICATED LOGIN %s" % user)
        return AuthResult(success=ok, handled=False)

    class SeeingSMTP(SMTP):
        async def refused(self, verb):
            if verb not in refusals:
                return False
            await self.push("%s %s.0.0 refused by the test" % (refusals[verb], refusals[verb][0]))
            return True

        async def smtp_EHLO(self, arg):
            if self.session.ssl is not None:
                say("TLS ON")
            say("SEEN EHLO")
            await super().smtp_EHLO(arg)

        async def smtp_STARTTLS(self, arg):
            say("SEEN STARTTLS")
            if "starttls-454" in modes:
                await self.push("454 4.7.0 TLS not available")
                return
            if await self.refused("STARTTLS"):
                return
            await super().smtp_STARTTLS(arg)

        async def smtp_AUTH(self, arg):
            say("SEEN AUTH %s" % arg.split()[0])
            if await self.refused("AUTH"):
                return
            await super().smtp_AUTH(arg)

        async def smtp_MAIL(self, arg):
            say("SEEN MAIL")
            if await self.refused("MAIL"):
                return
            await super().smtp_MAIL(arg)

        async def smtp_RCPT(self, arg):
            say("SEEN RCPT")
            if await self.refused("RCPT"):
                return
            await super().smtp_RCPT(arg)

        async def smtp_DATA(self, arg):
            say("SEEN DATA")
            if await self.refused("DATA"):
                return
            await super().smtp_DATA(arg)

        async def smtp_QUIT(self, arg):
            say("SEEN QUIT")
            await super().smtp_QUIT(arg)

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)

    excluded = ["LOGIN", "CRAM-MD5"] if "plain-only" in modes else ["PLAIN"]

    class SeeingController(Controller):
        def factory(self):
            return SeeingSMTP(self.handler, tls_context=context, require_starttls=False,
                              auth_require_tls=False, auth_required=False,
                              auth_exclude_mechanism=excluded, authenticator=check)

    controller = SeeingController(Handler(), hostname=LISTEN_ADDRESS, port=free_port())
    controller.start()
    say("READY %d" % controller.port)
    threading.Event().wait()


rcpt_refused = []
held = []
mails = []


async def hold(reader):
    held.append(True)
    say("HOLDING")
    while await reader.read(65536):
        pass


async def scripted(mode, dump_path, reader, writer):
    async def reply(line):
        writer.write(line.encode() + b"\r\n")
        await writer.drain()

    if mode == "hold-greeting-once" and not held:
        await hold(reader)
        writer.close()
        return
    await reply("220 peer.test ESMTP")
    rcpt = ""
    while True:
        raw = await reader.readline()
        if not raw:
            break
        line = raw.decode("latin-1").rstrip("\r\n")
        verb = line.split(" ")[0].upper()
        say("SEEN %s" % verb)
        if verb in ("EHLO", "HELO"):
            if mode == "longline":
                await reply("250-" + "X" * 3996)
            await reply("250-peer.test")
            await reply("250 SIZE 1000000")
        elif verb == "MAIL":
            mails.append(line)
            if mode == "hold-second-mail" and len(mails) == 2:
                await hold(reader)
                break
            await reply("what do you mean" if mode == "nonnumeric" else "250 OK")
        elif verb == "RCPT":
            if mode == "rcpt-451-once" and not rcpt_refused:
                rcpt_refused.append(line)
                await reply("451 4.7.1 come back later")
                continue
            rcpt = line[line.find("<") + 1:line.rfind(">")]
            await reply("250 OK")
        elif verb == "DATA":
            await reply("354 go ahead")
            if mode == "hold-data-once" and not held:
                await reader.read(1)
                await hold(reader)
                break
            data = b""
            while not (data.endswith(b"\r\n.\r\n") or data == b".\r\n"):
                chunk = await reader.read(65536)
                if not chunk:
                    return
                data += chunk
            with open(dump_path, "ab") as dump:
                dump.write(data)
            say("DELIVERED %s" % rcpt)
            await reply("451 4.3.0 try later" if mode == "data-451" else "250 OK")
        elif verb == "QUIT":
            await reply("221 bye")
            break
        else:
            await reply("250 OK")
    writer.close()


def run_script(mode, dump_path):
    async def main():
        server = await asyncio.start_server(lambda r, w: scripted(mode, dump_path, r, w), LISTEN_ADDRESS,
                                            free_port())
        say("READY %d" % server.sockets[0].getsockname()[1])
        async with server:
            await server.serve_forever()

    asyncio.run(main())


if __name__ == "__main__":
    warnings.filterwarnings("ignore")
    if sys.argv[1] == "aio":
        run_aio(sys.argv[2].split(","), *sys.argv[3:7])
    else:
        run_script(sys.argv[2], sys.argv[3])
