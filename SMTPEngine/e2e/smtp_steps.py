#!/usr/bin/python3
"""Drives one SMTP session with smtplib for the AUTH and TLS tests.

usage: smtp_steps.py PORT MODE STEP...
MODE "plain" connects in plain text, "implicit" with TLS from the first byte.
MODE "pipelined" writes "EHLO x", "STARTTLS" and "RSET" at once, prints every
plain line read as "PLAIN <line>" up to the STARTTLS reply, then does the
handshake, sends NOOP and prints the first line read as "TLSLINE <line>".
Steps:
  EHLO         EHLO client.test; prints "FEATURES <json of esmtp_features>"
  STARTTLS     the STARTTLS command and the handshake, whether offered or not
  B64:text     sends the Base64 of text as a line
  CRAM:secret  answers the last 334 challenge as "<user> <hmac>"; the user is
               the text before the first ":" of the secret ("user:secret")
  anything else is sent as a command line
Each reply prints as "REPLY <code> <text>". The certificate is not checked:
the tests make their own.
"""
import base64
import hmac
import json
import smtplib
import socket
import ssl
import sys


def read_line(sock):
    line = b""
    while not line.endswith(b"\n"):
        byte = sock.recv(1)
        if not byte:
            break
        line += byte
    return line.decode().rstrip("\r\n")


def pipelined(port, context):
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    print("PLAIN " + read_line(sock), flush=True)
    sock.sendall(b"EHLO x\r\nSTARTTLS\r\nRSET\r\n")
    while True:
        line = read_line(sock)
        print("PLAIN " + line, flush=True)
        if not line or line.startswith("220 "):
            break
    tls = context.wrap_socket(sock, server_hostname="localhost")
    print("TLS " + tls.version(), flush=True)
    tls.sendall(b"NOOP\r\n")
    print("TLSLINE " + read_line(tls), flush=True)


def main():
    port, mode, steps = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    if mode == "pipelined":
        pipelined(port, context)
        return
    if mode == "implicit":
        session = smtplib.SMTP_SSL("127.0.0.1", port, context=context, timeout=30)
    else:
        session = smtplib.SMTP("127.0.0.1", port, timeout=30)
    challenge = b""
    for step in steps:
        if step == "EHLO":
            session.ehlo("client.test")
            print("FEATURES " + json.dumps(session.esmtp_features, sort_keys=True), flush=True)
            continue
        if step == "STARTTLS":
            code, text = session.docmd("STARTTLS")
            print("REPLY %d %s" % (code, text.decode()), flush=True)
            if code == 220:
                session.sock = context.wrap_socket(session.sock, server_hostname="localhost")
                session.file = None
                print("TLS " + session.sock.version(), flush=True)
            continue
        if step.startswith("B64:"):
            line = base64.b64encode(step[4:].encode()).decode()
        elif step.startswith("CRAM:"):
            user, secret = step[5:].split(":", 1)
            digest = hmac.new(secret.encode(), challenge, "md5").hexdigest()
            line = base64.b64encode((user + " " + digest).encode()).decode()
        else:
            line = step
        code, text = session.docmd(line)
        if code == 334:
            challenge = base64.b64decode(text)
        print("REPLY %d %s" % (code, text.decode()), flush=True)
    try:
        session.quit()
    except (smtplib.SMTPException, OSError):
        pass


if __name__ == "__main__":
    main()
