#!/usr/bin/python3
"""dkimpy as the tests' independent DKIM signer and verifier.

  sign MSG KEY SELECTOR DOMAIN HCANON/BCANON LENGTH(0|1) ALGORITHM [HEADERS]
      prints the DKIM-Signature field dkimpy makes (no final line break);
      DKIMPY_EXTRA_TAG=name=value adds a tag of the signer's own before d=
  verify MSG RECORDS [INDEX]
      prints "pass" or "fail"; RECORDS is a file of "name<TAB>TXT text" lines,
      the only DNS dkimpy gets
  serve
      answers requests on standard input, one a line: the extra tag (or
      nothing), a tab, then the arguments of sign or verify separated by
      tabs; each answer is its length in bytes on a line of its own, then
      the text the command prints (one start of Python and dkimpy serves a
      whole test program)
"""
import os
import sys

import dkim


def sign(args, extra):
    message_path, key_path, selector, domain, canon, length, algorithm = args[:7]
    with open(message_path, "rb") as f:
        message = f.read()
    with open(key_path, "rb") as f:
        key = f.read()
    header_canon, body_canon = canon.split("/")
    headers = None
    if len(args) > 7:
        headers = [h.encode() for h in args[7].split(":")]
    original = dkim.DKIM.gen_header
    if extra:
        # A tag of the signer's own, put right before d=.
        name, _, value = extra.partition("=")

        def with_extra(self, fields, *more, **kwargs):
            fields = list(fields)
            at = [f[0] for f in fields].index(b"d")
            fields.insert(at, (name.encode(), value.encode()))
            return original(self, fields, *more, **kwargs)

        dkim.DKIM.gen_header = with_extra
    try:
        signature = dkim.sign(message, selector.encode(), domain.encode(), key,
                              canonicalize=(header_canon.encode(), body_canon.encode()),
                              length=length == "1", signature_algorithm=algorithm.encode(),
                              include_headers=headers)
    finally:
        dkim.DKIM.gen_header = original
    return signature.decode().rstrip("\r\n")


def verify(args):
    with open(args[0], "rb") as f:
        message = f.read()
    records = {}
    with open(args[1], encoding="ascii") as f:
        for line in f:
            name, _, text = line.rstrip("\n").partition("\t")
            records[name.lower()] = text.encode()

    def dnsfunc(name, timeout=5):
        return records.get(name.decode().rstrip(".").lower())

    index = int(args[2]) if len(args) > 2 else 0
    d = dkim.DKIM(message, minkey=1024)
    return "pass" if d.verify(idx=index, dnsfunc=dnsfunc) else "fail"


def run(command, args, extra):
    return sign(args, extra) if command == "sign" else verify(args)


def serve():
    for line in sys.stdin:
        extra, command, *args = line.rstrip("\n").split("\t")
        try:
            answer = run(command, args, extra)
        except Exception as error:  # the test sees it in the answer
            answer = "dkimpy_tool: %s: %r" % (command, error)
        data = answer.encode()
        sys.stdout.buffer.write(b"%d\n" % len(data) + data)
        sys.stdout.buffer.flush()
    return 0


def main():
    if sys.argv[1] == "serve":
        return serve()
    sys.stdout.write(run(sys.argv[1], sys.argv[2:], os.environ.get("DKIMPY_EXTRA_TAG")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
