"""What the Python end-to-end clients share: the checks, a Transport of
Python's own xmlrpc.client that keeps the Quillmere session cookie (and can
save every raw answer), logged-on callers, and one isql-fb process that
reads rows back.

A client calls start(URL, DATABASE, PASSWORD) before making callers or
reading rows, and ends with sys.exit(finish()).
"""
import os
import re
import ssl
import subprocess
import xmlrpc.client

URL = None
PASSWORD = None
failures = []
_database = None


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what, flush=True)


def finish():
    """Prints the count the test looks for; the exit status."""
    if _database:
        _database.close()
    print("checks failed: %d" % len(failures))
    return 1 if failures else 0


class CookieTransportMixin:
    """Sends the session cookie it was last given; saves every answer into
    save_dir when one is set."""

    cookie = None
    cookie_header = None
    content_type = ""
    save_dir = None
    saved = 0

    def send_headers(self, connection, headers):
        if self.cookie:
            connection.putheader("Cookie", "Quillmere=" + self.cookie)
        super().send_headers(connection, headers)

    def parse_response(self, response):
        for value in response.msg.get_all("Set-Cookie") or []:
            found = re.match(r"Quillmere=([A-Z]{16})", value)
            if found:
                self.cookie = found.group(1)
                self.cookie_header = value
        self.content_type = response.getheader("Content-Type", "")
        body = response.read()
        if self.save_dir:
            self.saved += 1
            with open(os.path.join(self.save_dir, "py-%03d.xml" % self.saved), "wb") as out:
                out.write(body)
        parser, unmarshaller = self.getparser()
        parser.feed(body)
        parser.close()
        return unmarshaller.close()


class CookieTransport(CookieTransportMixin, xmlrpc.client.Transport):
    pass


class CookieSafeTransport(CookieTransportMixin, xmlrpc.client.SafeTransport):
    pass


def client(url, save_dir=None, cafile=None):
    """A proxy for url and its transport."""
    if url.startswith("https:"):
        context = ssl.create_default_context(cafile=cafile)
        # The test certificate names no loopback address.
        context.check_hostname = False
        transport = CookieSafeTransport(context=context)
    else:
        transport = CookieTransport()
    transport.save_dir = save_dir
    return xmlrpc.client.ServerProxy(url, transport=transport), transport


def fault_of(call):
    """(faultCode, faultString) of a call that must fail, else (None, result)."""
    try:
        return None, call()
    except xmlrpc.client.Fault as fault:
        return fault.faultCode, fault.faultString


class Caller:
    """One logged-on client; call(name, *params) answers (fault code or
    None, fault text or result); a failure other than a fault gives -1."""

    def __init__(self, address, password=None):
        self.proxy, _ = client(URL)
        self.logged_on = self.call("Logon", address, password or PASSWORD)[0] is None

    def call(self, name, *params):
        try:
            return None, getattr(self.proxy, "quillmere." + name)(*params)
        except xmlrpc.client.Fault as fault:
            return fault.faultCode, fault.faultString
        except Exception as error:
            return -1, str(error)

    def ok(self, name, *params):
        code, result = self.call(name, *params)
        check(code is None, "%s%r answered %r %r" % (name, params, code, result))
        return result

    def fault(self, name, code, *params, text=None):
        got, result = self.call(name, *params)
        check(got == code, "%s%r: fault %r expected, got %r %r" % (name, params, code, got, result))
        if text is not None and got == code:
            check(result == name + " failed: " + text, "%s%r: text %r" % (name, params, result))
        return result


class Isql:
    """One isql-fb session for all reads: each query commits first, so it
    sees what the engine committed, and ends at a marker row."""

    MARKER = "qm-end-of-rows"

    def __init__(self, database):
        self.process = subprocess.Popen(
            ["isql-fb", "-q", "-user", os.environ["ISC_USER"], "-password", os.environ["ISC_PASSWORD"],
             "localhost:" + database],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.process.stdin.write("set heading off;\n")

    def rows(self, sql):
        self.process.stdin.write("commit;\n%s;\nselect '%s' from rdb$database;\n" % (sql, self.MARKER))
        self.process.stdin.flush()
        lines = []
        while True:
            line = self.process.stdout.readline()
            if not line:
                check(False, "isql-fb ended: " + "".join(lines))
                break
            if line.strip() == self.MARKER:
                break
            lines.append(line)
        failed = any(line.startswith("Statement failed") for line in lines)
        check(not failed, "isql-fb: " + "".join(lines))
        return [] if failed else [" ".join(line.split()) for line in lines if line.strip()]

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)


def start(url, database, password):
    """The page, the database file (isql-fb takes ISC_USER and ISC_PASSWORD
    from the environment) and the prepared accounts' password."""
    global URL, PASSWORD, _database
    URL, PASSWORD = url, password
    _database = Isql(database)


def isql(sql):
    """The rows a query gives, as isql-fb prints them (blanks folded)."""
    return _database.rows(sql)


def count(sql):
    rows = isql(sql)
    return int(rows[0]) if rows else -1
