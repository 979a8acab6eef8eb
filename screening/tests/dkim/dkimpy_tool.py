#!/usr/bin/python3
"""dkimpy as the tests' independent DKIM signer and verifier.

  sign MSG KEY SELECTOR DOMAIN HCANON/BCANON LENGTH(0|1) ALGORITHM [HEADERS]
      prints the DKIM-Signature field dkimpy makes (no final line break);
      DKIMPY_EXTRA_TAG=name=value adds a tag of the signer's own before d=
  verify MSG RECORDS [INDEX]
      prints "pass" or "fail"; RECORDS is a file of "name<TAB>TXT text" lines,
      the only DNS dkimpy gets
"""
import os
import sys

import dkim


def main():
    command = sys.argv[1]
    with open(sys.argv[2], "rb") as f:
        message = f.read()
    if command == "sign":
        key_path, selector, domain, canon, length, algorithm = sys.argv[3:9]
        with open(key_path, "rb") as f:
            key = f.read()
        header_canon, body_canon = canon.split("/")
        headers = None
        if len(sys.argv) > 9:
            headers = [h.encode() for h in sys.argv[9].split(":")]
        extra = os.environ.get("DKIMPY_EXTRA_TAG")
        if extra:
            # A tag of the signer's own, put right before d=.
            name, _, value = extra.partition("=")
            original = dkim.DKIM.gen_header

            def with_extra(self, fields, *args, **kwargs):
                fields = list(fields)
                at = [f[0] for f in fields].index(b"d")
                fields.insert(at, (name.encode(), value.encode()))
                return original(self, fields, *args, **kwargs)

            dkim.DKIM.gen_header = with_extra
        signature = dkim.sign(message, selector.encode(), domain.encode(), key,
                              canonicalize=(header_canon.encode(), body_canon.encode()),
                              length=length == "1", signature_algorithm=algorithm.encode(),
                              include_headers=headers)
        sys.stdout.write(signature.decode().rstrip("\r\n"))
        return 0
    records = {}
    with open(sys.argv[3], encoding="ascii") as f:
        for line in f:
            name, _, text = line.rstrip("\n").partition("\t")
            records[name.lower()] = text.encode()

    def dnsfunc(name, timeout=5):
        return records.get(name.decode().rstrip(".").lower())

    index = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    d = dkim.DKIM(message, minkey=1024)
    ok = d.verify(idx=index, dnsfunc=dnsfunc)
    sys.stdout.write("pass" if ok else "fail")
    return 0


if __name__ == "__main__":
    sys.exit(main())
