# Prints one line per message file: its part structure as Python's email
# package reads it. Attachments show a digest of their bytes; a text part
# whose bytes do not decode in its declared charset shows BADCHARSET, one
# holding "Café" shows :cafe.
import email
import hashlib
import sys
from email import policy

for path in sys.argv[1:]:
    with open(path, 'rb') as f:
        message = email.message_from_binary_file(f, policy=policy.default)
    parts = []
    for part in message.walk():
        kind = part.get_content_type()
        if part.is_multipart():
            parts.append(kind)
            continue
        payload = part.get_payload(decode=True) or b''
        if part.get_content_disposition() == 'attachment':
            parts.append(kind + ':' + hashlib.sha1(payload).hexdigest()[:12])
            continue
        try:
            text = payload.decode(part.get_content_charset('us-ascii'))
            parts.append(kind + (':cafe' if 'Caf\u00e9' in text else ''))
        except (UnicodeDecodeError, LookupError):
            parts.append(kind + ':BADCHARSET')
    print(' '.join(parts))
