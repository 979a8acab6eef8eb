#!/usr/bin/python3
"""Stands in for another mail gateway on the machine while a command runs.

usage: foreign-listeners.py [--address ADDRESS] [--ports 25,4000] [--smtp-ports 25] [--record FILE]
                            -- COMMAND...

Listens on ADDRESS (default 0.0.0.0, every address) at each port: the SMTP
ports speak SMTP and accept every message, the others answer any request
with "503 Service Unavailable". Every connection and what it carried is written to
FILE (default foreign-listeners.log in the current folder), one line each.
Then it runs COMMAND (the test command: bash scripts/test.sh) and, once that
ends, says what reached it. The exit status is the command's, or 3 when the
command passed but mail or requests reached these listeners: no test may
talk to a server that is not its own.
"""
import argparse
import asyncio
import datetime
import subprocess
import sys


class Recorder:
    def __init__(self, path):
        self.file = open(path, "a", encoding="utf-8")
        self.connections = 0
        self.messages = 0
        self.requests = 0

    def write(self, port, peer, text):
        stamp = datetime.datetime.now().isoformat(timespec="milliseconds")
        self.file.write("%s port %d from %s: %s\n" % (stamp, port, peer, text))
        self.file.flush()


async def serve_smtp(recorder, port, reader, writer):
    peer = "%s:%d" % writer.get_extra_info("peername")[:2]
    recorder.connections += 1
    recorder.write(port, peer, "connected")

    async def reply(line):
        writer.write(line.encode() + b"\r\n")
        await writer.drain()

    await reply("220 foreign.invalid ESMTP another gateway")
    envelope = []
    try:
        while True:
            raw = await asyncio.wait_for(reader.readline(), 120)
            if not raw:
                break
            line = raw.decode("latin-1").rstrip("\r\n")
            verb = line[:4].upper()
            if verb in ("MAIL", "RCPT"):
                envelope.append(line)
            if verb == "DATA":
                await reply("354 go ahead")
                size = 0
                while True:
                    chunk = await asyncio.wait_for(reader.readline(), 120)
                    if not chunk or chunk in (b".\r\n", b".\n"):
                        break
                    size += len(chunk)
                recorder.messages += 1
                recorder.write(port, peer, "MESSAGE %s, %d bytes" % (" ".join(envelope), size))
                envelope = []
                await reply("250 2.0.0 taken by the foreign listener")
            elif verb == "QUIT":
                await reply("221 bye")
                break
            elif verb in ("EHLO", "HELO"):
                await reply("250 foreign.invalid")
            else:
                await reply("250 OK")
    except (asyncio.TimeoutError, ConnectionError):
        pass
    writer.close()


async def serve_other(recorder, port, reader, writer):
    peer = "%s:%d" % writer.get_extra_info("peername")[:2]
    recorder.connections += 1
    try:
        first = await asyncio.wait_for(reader.readline(), 30)
    except (asyncio.TimeoutError, ConnectionError):
        first = b""
    recorder.requests += 1
    recorder.write(port, peer, "REQUEST %r" % first[:200])
    writer.write(b"HTTP/1.0 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n")
    try:
        await writer.drain()
    except ConnectionError:
        pass
    writer.close()


async def main(options):
    recorder = Recorder(options.record)
    servers = []
    for port in options.ports:
        handler = serve_smtp if port in options.smtp_ports else serve_other
        servers.append(await asyncio.start_server(
            lambda r, w, port=port, handler=handler: handler(recorder, port, r, w), options.address, port))
    recorder.write(0, "-", "listening on %s ports %s" % (options.address, options.ports))
    print("[foreign] listening on %s ports %s, recording to %s" % (options.address, options.ports, options.record),
          flush=True)
    process = await asyncio.create_subprocess_exec(*options.command, stdin=subprocess.DEVNULL)
    status = await process.wait()
    for server in servers:
        server.close()
    summary = "%d connections, %d messages, %d other requests" % (
        recorder.connections, recorder.messages, recorder.requests)
    recorder.write(0, "-", "the command ended (%d): %s" % (status, summary))
    print("[foreign] the command ended with %d; the foreign listeners got %s" % (status, summary), flush=True)
    if status == 0 and (recorder.messages or recorder.requests):
        return 3
    return status


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--address", default="0.0.0.0")
    parser.add_argument("--ports", default="25,4000", type=lambda text: [int(p) for p in text.split(",")])
    parser.add_argument("--smtp-ports", default="25", type=lambda text: [int(p) for p in text.split(",")])
    parser.add_argument("--record", default="foreign-listeners.log")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    parsed = parser.parse_args()
    if parsed.command[:1] == ["--"]:
        parsed.command = parsed.command[1:]
    if not parsed.command:
        parser.error("no command to run")
    sys.exit(asyncio.run(main(parsed)))
