#!/usr/bin/python3
"""A DNS responder for tests, on a loopback UDP port, serving one zone table.

The table maps names to lists of records in the form of the SPF test
suites' zone data: {"A": "192.0.2.1"}, {"MX": [10, "mx.example"]},
{"TXT": "text"} or {"TXT": ["part", "part"]}, {"SPF": ...} (served as TXT
when the name has no TXT entry), {"TXT": "NONE"} (no record, but the name
holds the type's entry), {"PTR": ...}, {"CNAME": ...}, {"AAAA": ...}.
Instead of records a name may say how the server fails: "TIMEOUT" (a
query for a type the name holds no record of is dropped), or {"RCODE": n} (2 SERVFAIL, 5 REFUSED, ...). A name
missing from the table is NXDOMAIN; a name without records of the type
asked for answers NOERROR with an empty answer.

Run as a program: zone_responder.py ZONE.json [PORT]; prints "ready PORT"
and then one line "query NAME TYPE" per question.
"""
import json
import sys
import threading

from dnslib import AAAA, CNAME, MX, PTR, QTYPE, RCODE, RR, TXT, A, DNSError, DNSLabel, DNSRecord
from dnslib.server import BaseResolver, DNSHandler, DNSLogger, DNSServer


def _norm(name):
    if isinstance(name, DNSLabel):
        # The labels as sent: str() would escape blanks and the like.
        name = ".".join(label.decode("utf-8", "replace") for label in name.label)
    return str(name).rstrip(".").lower()


def _txt_strings(value):
    strings = value if isinstance(value, list) else [value]
    out = []
    for s in strings:
        data = s.encode("utf-8") if isinstance(s, str) else s
        # A character-string holds at most 255 bytes.
        out.extend(data[i:i + 255] for i in range(0, len(data), 255) or [0])
        if not data:
            out.append(b"")
    return out


class ZoneResolver(BaseResolver):
    def __init__(self, zone, log=None):
        self.serve(zone)
        self.log = log
        self.queries = []
        self.lock = threading.Lock()

    def serve(self, zone):
        """Answers from `zone` from now on (between questions: one
        responder serves a row of zones)."""
        self.zone = {_norm(k): v for k, v in (zone or {}).items()}

    def _records(self, name, qtype):
        entries = self.zone.get(name, [])
        wanted = "TXT" if qtype == "SPF" else qtype
        has_txt = any(isinstance(e, dict) and "TXT" in e for e in entries)
        out = []
        for entry in entries:
            if not isinstance(entry, dict):
                continue
            for rtype, value in entry.items():
                if value == "NONE":
                    continue
                if rtype == "SPF" and not has_txt:
                    rtype = "TXT"
                if rtype == wanted or (rtype == "CNAME" and wanted != "CNAME"):
                    out.append((rtype, value))
        return out

    @staticmethod
    def _rdata(rtype, value):
        if rtype == "A":
            return QTYPE.A, A(value)
        if rtype == "AAAA":
            return QTYPE.AAAA, AAAA(value)
        if rtype == "MX":
            return QTYPE.MX, MX(value[1], value[0])
        if rtype == "PTR":
            return QTYPE.PTR, PTR(value)
        if rtype == "CNAME":
            return QTYPE.CNAME, CNAME(value)
        return QTYPE.TXT, TXT(_txt_strings(value))

    def resolve(self, request, handler):
        reply = request.reply()
        qname = request.q.qname
        qtype = QTYPE.get(request.q.qtype)
        name = _norm(qname)
        with self.lock:
            self.queries.append((name, qtype))
        if self.log:
            print("query %s %s" % (name, qtype), file=self.log, flush=True)
        entries = self.zone.get(name)
        if entries is None:
            reply.header.rcode = RCODE.NXDOMAIN
            return reply
        for entry in entries:
            # A name that times out still answers for the types it holds
            # as written (an SPF record does not answer a TXT question here).
            if entry == "TIMEOUT" and not any(
                    isinstance(e, dict) and e.get(t) not in (None, "NONE") for e in entries for t in (qtype, "CNAME")):
                raise DNSError("dropped")
            if isinstance(entry, dict) and "RCODE" in entry:
                reply.header.rcode = int(entry["RCODE"])
                return reply
        # Answers follow a CNAME chain within the zone, as a recursive
        # server would give them.
        seen = set()
        while name not in seen:
            seen.add(name)
            follow = None
            for rtype, value in self._records(name, qtype):
                rclass, rdata = self._rdata(rtype, value)
                reply.add_answer(RR(DNSLabel(name), rclass, rdata=rdata, ttl=600))
                if rtype == "CNAME" and qtype != "CNAME":
                    follow = _norm(value)
            if follow is None or follow not in self.zone:
                break
            name = follow
        return reply


class QuietLogger(DNSLogger):
    def __init__(self):
        super().__init__(log="-request,-reply,-truncated,-error,-recv,-send,-data")


class PlainUdpHandler(DNSHandler):
    """Over UDP an answer longer than 512 bytes comes as an empty answer with
    the truncation flag and the question, so the client asks again by TCP."""

    def get_reply(self, data):
        rdata = super().get_reply(data)
        if self.protocol == "udp" and len(rdata) > 512:
            request = DNSRecord.parse(data)
            reply = request.reply()
            reply.header.tc = 1
            rdata = reply.pack()
        return rdata


class Servers:
    def __init__(self, servers):
        self.servers = servers

    def stop(self):
        for server in self.servers:
            server.stop()


def start(zone, port=0, log=None):
    """Starts UDP and TCP server threads on one port; returns (servers,
    resolver, port)."""
    resolver = ZoneResolver(zone, log)
    for _ in range(20):
        udp = DNSServer(resolver, port=port, address="127.0.0.1", logger=QuietLogger(), handler=PlainUdpHandler)
        chosen = udp.server.server_address[1]
        try:
            tcp = DNSServer(resolver, port=chosen, address="127.0.0.1", logger=QuietLogger(), tcp=True)
        except OSError:
            udp.server.server_close()
            if port:
                raise
            continue
        udp.start_thread()
        tcp.start_thread()
        return Servers([udp, tcp]), resolver, chosen
    raise OSError("no port free for both UDP and TCP")


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        zone = json.load(f)
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    server, _, port = start(zone, port, sys.stdout)
    print("ready %d" % port, flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    finally:
        server.stop()


if __name__ == "__main__":
    main()
