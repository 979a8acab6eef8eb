#!/usr/bin/env python3
"""Prints what a mail reader sees of a message file, one "key=value" a line:
the decoded headers, every part with its type, content id and file name,
the content ids the HTML body refers to, and the HTML body's text as shown
(tags removed, entities decoded; line breaks as "\\n")."""
import email
import email.policy
import re
import sys
from html.parser import HTMLParser


class TextOf(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.parts = []
        self.skip = 0

    def handle_starttag(self, tag, attrs):
        if tag in ('style', 'script', 'title'):
            self.skip += 1

    def handle_endtag(self, tag):
        if tag in ('style', 'script', 'title'):
            self.skip -= 1

    def handle_data(self, data):
        if not self.skip:
            self.parts.append(data)


def main(path):
    with open(path, 'rb') as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    for name in ('subject', 'from', 'to', 'date', 'auto-submitted', 'x-mailer', 'message-id', 'received'):
        print(f"{name}={msg[name] if msg[name] is not None else ''}")
    print(f"top={msg.get_content_type()}")
    defects = 0
    for part in msg.walk():
        defects += len(part.defects)
        cid = part['content-id'] or ''
        print(f"part={part.get_content_type()};cid={cid.strip('<>')};filename={part.get_filename() or ''}")
        if part.get_content_disposition() == 'attachment':
            print(f"attached-bytes={len(part.get_payload(decode=True))}")
    print(f"defects={defects}")
    body = msg.get_body(preferencelist=('html',))
    html = body.get_content() if body is not None else ''
    print("cids=" + ",".join(re.findall(r'src="cid:([^"]+)"', html)))
    print("links=" + " ".join(a.replace("&amp;", "&") for a in re.findall(r'href="([^"]+)"', html)))
    reader = TextOf()
    reader.feed(html)
    print("text=" + "".join(reader.parts).replace("\r", "").replace("\n", "\\n"))


if __name__ == '__main__':
    main(sys.argv[1])
