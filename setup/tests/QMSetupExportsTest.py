#!/usr/bin/env python3
"""Drives libQMSetup.so the way an installer does, through its C exports,
against the real Firebird server, then reads the rows back with isql-fb.

Usage: QMSetupExportsTest.py path/to/libQMSetup.so
Needs QM_TEST_DB_DIR (a folder the Firebird server can write) and the
server's administrator in ISC_USER / ISC_PASSWORD; the library logs on with
the programs' own account of QM_TEST_DB_USER / QM_TEST_DB_PASSWORD (the
administrator's when not set). Exit code 77 means skipped."""

import ctypes
import os
import re
import socket
import subprocess
import sys
import tempfile
import unittest

SKIPPED = 77
LIBRARY = None


def child_environment():
    # isql-fb must not inherit the sanitizer runtime preloaded for this
    # interpreter.
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


def isql(database, sql):
    """Rows of a select as dictionaries (column aliases in upper case)."""
    run = subprocess.run(
        ["isql-fb", "-q", "localhost:" + database],
        input="set list on;\n" + sql + "\n",
        capture_output=True, text=True, env=child_environment(), check=False)
    if run.returncode != 0 or run.stderr.strip():
        raise AssertionError("isql-fb failed: " + run.stdout + run.stderr)
    rows, row = [], {}
    for line in run.stdout.splitlines():
        if not line.strip():
            if row:
                rows.append(row)
                row = {}
            continue
        name, _, value = line.partition(" ")
        row[name] = value.strip()
    if row:
        rows.append(row)
    return rows


def test_account():
    """The account the library logs on with, as the configuration names it."""
    if os.environ.get("QM_TEST_DB_USER"):
        return os.environ["QM_TEST_DB_USER"], os.environ.get("QM_TEST_DB_PASSWORD", "")
    return os.environ["ISC_USER"], os.environ["ISC_PASSWORD"]


def drop_database(database):
    if os.path.exists(database):
        subprocess.run(["isql-fb", "-q", "localhost:" + database], input="drop database;\n",
                       capture_output=True, text=True, env=child_environment(), check=False)


CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_char_p)


def standard_output_of(call):
    """(result, what the library wrote to file descriptor 1 meanwhile): the
    text goes to a pipe, never to this test's own output."""
    sys.stdout.flush()
    read_end, write_end = os.pipe()
    saved = os.dup(1)
    os.dup2(write_end, 1)
    os.close(write_end)
    try:
        result = call()
        ctypes.CDLL(None).fflush(None)
    finally:
        os.dup2(saved, 1)
        os.close(saved)
    with os.fdopen(read_end, "rb") as pipe:
        return result, pipe.read().decode()


def load_library(path):
    lib = ctypes.CDLL(path)
    text, number = ctypes.c_char_p, ctypes.c_int
    signatures = {
        "CreateDB": ([text], number),
        "GetDBVersion": ([text], text),
        "GetExistingDBVersion": ([text], number),
        "GetNewDBVersion": ([], number),
        "GetSetting": ([text, text, text], text),
        "PutSetting": ([text, text, text, text], number),
        "GetDomainCount": ([text], number),
        "CreateFirstDomain": ([text, text], number),
        "CreateFirstAdmin": ([text] * 6, number),
        "CreateFirstMailServer": ([text] * 7, number),
        "CreateFirstAuthServer": ([text] * 8, number),
        "IsPortInUse": ([number], number),
        "GetPortAppName": ([number], text),
        "TerminateProcessByName": ([text, text], number),
        "IsPathNTFS": ([text], number),
        "PrepareSpamAssassin": ([text], number),
        "PostInstallSurvey": ([text, text, ctypes.c_char_p], number),
    }
    lib.SetErrorCallback.argtypes = [CALLBACK]
    lib.SetErrorCallback.restype = None
    for name, (arguments, result) in signatures.items():
        function = getattr(lib, name)
        function.argtypes = arguments
        function.restype = result
    return lib


class InstallerSession(unittest.TestCase):
    """One installation: a folder with App/, a configuration file whose DBPath
    names a new database file, and the library's error callback recorded."""

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="qmsetup-")
        self.root = os.path.join(self.scratch.name, "root")
        os.makedirs(os.path.join(self.root, "App"))
        self.database = os.path.join(os.environ["QM_TEST_DB_DIR"],
                                     "qmsetup-py-%d-%s.fbd" % (os.getpid(), self.id().rsplit(".", 1)[-1]))
        drop_database(self.database)
        self.use_config(self.database)
        self.errors = []
        self.callback = CALLBACK(lambda caption, text: self.errors.append((caption.decode(), text.decode())))
        LIBRARY.SetErrorCallback(self.callback)
        self.dir = self.root.encode()

    def tearDown(self):
        LIBRARY.SetErrorCallback(CALLBACK())  # a null pointer: no callback
        drop_database(self.database)
        self.scratch.cleanup()

    def use_config(self, database):
        config = os.path.join(self.scratch.name, "quillmere.conf")
        with open(config, "w", encoding="utf-8") as out:
            out.write("[Quillmere]\nDBPath=%s\nDBUser=%s\nDBPassword=%s\n" % ((database,) + test_account()))
        os.environ["QUILLMERE_CONFIG"] = config

    def create_database(self):
        """The new database; the administrator's address and password, which
        CreateDB printed once as its whole output."""
        result, printed = standard_output_of(lambda: LIBRARY.CreateDB(self.dir))
        self.assertEqual(result, 0)
        self.assertEqual(self.errors, [])
        found = re.fullmatch(r"Password of (\S+): ([A-Za-z0-9]{16,})\n", printed)
        self.assertTrue(found, "CreateDB printed no password line")
        return found.group(1), found.group(2)

    def create_second_password(self):
        """The password of another new database in the same place."""
        drop_database(self.database)
        return self.create_database()[1]

    def one_row(self, sql):
        rows = isql(self.database, sql)
        self.assertEqual(len(rows), 1, rows)
        return rows[0]

    def test_new_installation(self):
        self.assertEqual(LIBRARY.GetDBVersion(self.dir), b"0")
        self.assertEqual(self.errors, [], "a missing database is no error")

        address, password = self.create_database()
        self.assertEqual(address, "admin@example.com")
        first = self.one_row("select pwd, isvalid, isenabled from users where id=1;")
        self.assertEqual((first["ISVALID"], first["ISENABLED"]), ("1", "1"))
        self.assertTrue(first["PWD"] not in ("", password), "the password is stored scrambled")
        self.assertTrue(password != self.create_second_password(), "each new database has its own password")
        owner = self.one_row("select trim(mon$owner) as owner from mon$database;")
        self.assertEqual(owner["OWNER"], test_account()[0].upper(), "the library's own account owns the database")
        self.assertEqual(LIBRARY.GetDBVersion(self.dir), b"54")
        self.assertEqual(LIBRARY.GetExistingDBVersion(self.dir), 54)
        self.assertEqual(LIBRARY.GetNewDBVersion(), 54)

        self.assertEqual(LIBRARY.CreateFirstDomain(self.dir, b"Example.COM"), 0)
        self.assertEqual(LIBRARY.CreateFirstAdmin(self.dir, b"Ada Lovelace", b"Ada", b"Ada@Example.com",
                                                  b"first-Pass1", b"A"), 0)
        self.assertEqual(LIBRARY.CreateFirstMailServer(self.dir, b"Exchange", b"mail.example.com", b"2525",
                                                       b"A", b"relay", b"relay-pass"), 0)
        self.assertEqual(LIBRARY.CreateFirstAuthServer(self.dir, b"Directory", b"ldap.example.com", b"389",
                                                       b"A", b"cn=reader", b"ldap-pass", b"E"), 0)
        note = "Grüße aus Köln".encode()
        self.assertEqual(LIBRARY.PutSetting(self.dir, b"Setup", b"InstallerNote", b"first"), 0)
        self.assertEqual(LIBRARY.PutSetting(self.dir, b"Setup", b"InstallerNote", note), 0)
        self.assertEqual(LIBRARY.GetSetting(self.dir, b"Setup", b"InstallerNote"), note)
        self.assertEqual(LIBRARY.GetSetting(self.dir, b"Setup", b"NoSuchSetting"), b"")
        self.assertEqual(LIBRARY.GetDomainCount(self.dir), 1)
        self.assertEqual(self.errors, [])

        domain = self.one_row("select name as dname from domains;")
        self.assertEqual(domain["DNAME"], "example.com")
        helo = self.one_row("select val as helo from settings where domainid=0 and section='Domain' "
                            "and name='HeloDomainName';")
        self.assertEqual(helo["HELO"], "Example.COM")

        user = self.one_row("select mailbox, realname, isvalid, isenabled, pwd from users where id=1;")
        self.assertEqual((user["MAILBOX"], user["REALNAME"], user["ISVALID"], user["ISENABLED"]),
                         ("ada", "Ada Lovelace", "1", "1"))
        self.assertNotIn(user["PWD"], ("", "first-Pass1"), "the password is stored scrambled")
        member = self.one_row("select count(*) as n from domainusers where userid=1 and domainid=1;")
        self.assertEqual(member["N"], "1")

        server = self.one_row("select name, server, smtpport, requireauth, authlogon, authpassword "
                              "from mailservers where id=1;")
        self.assertEqual((server["NAME"], server["SERVER"], server["SMTPPORT"], server["REQUIREAUTH"],
                          server["AUTHLOGON"]), ("Exchange", "mail.example.com", "2525", "1", "relay"))
        self.assertNotIn(server["AUTHPASSWORD"], ("", "relay-pass"))
        default_link = self.one_row("select count(*) as n from domainmailservers where domainid=0 "
                                    "and mailserverid=1;")
        self.assertEqual(default_link["N"], "1", "the server stays a default server")

        source = self.one_row("select id, name, host, port, authmethod, requirepw, authlogon, authpassword "
                              "from authservers;")
        self.assertEqual((source["NAME"], source["HOST"], source["PORT"], source["AUTHMETHOD"],
                          source["REQUIREPW"], source["AUTHLOGON"]),
                         ("Directory", "ldap.example.com", "389", "4", "1", "cn=reader"))
        self.assertNotIn(source["AUTHPASSWORD"], ("", "ldap-pass"))
        link = self.one_row("select authid, domainid, preference from domainauthservers;")
        self.assertEqual((link["AUTHID"], link["DOMAINID"], link["PREFERENCE"]), (source["ID"], "0", "10"))
        search = self.one_row("select authid, name, val from authserversettings;")
        self.assertEqual((search["AUTHID"], search["NAME"]), (source["ID"], "LDAPSearchFilter"))
        self.assertIn("(mail=$EMAIL$)", search["VAL"])

        stored = self.one_row("select val from settings where domainid=0 and section='Setup' "
                              "and name='InstallerNote';")
        self.assertEqual(stored["VAL"], "Grüße aus Köln")

    def test_external_administrator_and_smtp_source(self):
        self.create_database()
        LIBRARY.CreateFirstAdmin(self.dir, b"Bob", b"bob", b"Bob@Partner.example", b"b-Pass2", b"B")
        LIBRARY.CreateFirstAuthServer(self.dir, b"Relay check", b"mx.example.com", b"25", b"N", b"", b"", b"B")
        self.assertEqual(self.errors, [])
        external = self.one_row("select userid, email from externaladmins;")
        self.assertEqual((external["USERID"], external["EMAIL"]), ("1", "bob@partner.example"))
        member = self.one_row("select count(*) as n from domainusers where userid=1;")
        self.assertEqual(member["N"], "0")
        source = self.one_row("select authmethod, requirepw from authservers;")
        self.assertEqual((source["AUTHMETHOD"], source["REQUIREPW"]), ("3", "0"))
        settings = self.one_row("select count(*) as n from authserversettings;")
        self.assertEqual(settings["N"], "0", "an SMTP source needs no search filter")

    def test_failures_reach_the_callback(self):
        self.create_database()
        LIBRARY.CreateFirstDomain(self.dir, b"not a domain")
        self.assertEqual(len(self.errors), 1)
        self.assertEqual(self.errors[0][0], "Exception")
        self.assertIn("not a domain", self.errors[0][1])
        self.assertNotEqual(self.one_row("select name as dname from domains;")["DNAME"], "not a domain")

        self.errors.clear()
        self.assertEqual(LIBRARY.GetSetting(self.dir, b"Database", b"Version"), b"54")
        self.use_config(self.database + ".missing.fbd")
        self.assertEqual(LIBRARY.GetDBVersion(self.dir), b"0")
        self.assertEqual(self.errors, [])
        self.assertEqual(LIBRARY.GetSetting(self.dir, b"Database", b"Version"), b"54",
                         "after a failure the buffer keeps the previous value")
        self.assertEqual(LIBRARY.GetDomainCount(self.dir), 0)
        self.assertEqual([caption for caption, _ in self.errors], ["Exception", "Exception"])


class Helpers(unittest.TestCase):
    """The exports that need no database."""

    def setUp(self):
        self.errors = []
        self.callback = CALLBACK(lambda caption, text: self.errors.append((caption.decode(), text.decode())))
        LIBRARY.SetErrorCallback(self.callback)
        self.scratch = tempfile.TemporaryDirectory(prefix="qmsetup-")

    def tearDown(self):
        LIBRARY.SetErrorCallback(CALLBACK())
        self.scratch.cleanup()

    def test_port_owner(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen()
            port = listener.getsockname()[1]
            self.assertEqual(LIBRARY.IsPortInUse(port), 1)
            program = os.path.basename(os.path.realpath("/proc/self/exe"))
            self.assertEqual(LIBRARY.GetPortAppName(port), program.encode())
        self.assertEqual(LIBRARY.IsPortInUse(port), 0)
        self.assertEqual(LIBRARY.GetPortAppName(port), b"Unknown Application")
        self.assertEqual(self.errors, [])

    def test_process_names_need_the_installation_folder(self):
        self.assertEqual(LIBRARY.TerminateProcessByName(b"sleep", b"/"), 0)
        self.assertEqual(LIBRARY.TerminateProcessByName(b"sleep", None), 0)
        self.assertEqual([caption for caption, _ in self.errors], ["TerminateProcessByName"] * 2)
        self.assertEqual(LIBRARY.TerminateProcessByName(b"no-such-program", self.scratch.name.encode()), 1)

    def test_spamassassin_folders(self):
        root = self.scratch.name
        self.assertEqual(LIBRARY.PrepareSpamAssassin(root.encode()), 1)
        rules = os.path.join(root, "SpamAssassin")
        self.assertTrue(os.path.exists(os.path.join(rules, "default_rules", "10_default_prefs.cf")))
        with open(os.path.join(rules, "rules", "local.cf"), encoding="utf-8") as local:
            self.assertIn("bayes_path " + os.path.join(rules, "bayes", "bayes"), local.read())
        # An administrator's own local.cf keeps its lines; one that says
        # nothing of report_safe is told to tag spam instead of wrapping it
        # (the gateway reads the daemon's report headers), one that does is
        # left as it is.
        for own, kept in (("use_bayes 0\n", "use_bayes 0\nreport_safe 0\n"),
                          ("use_bayes 0\nreport_safe 1\n", "use_bayes 0\nreport_safe 1\n")):
            with open(os.path.join(rules, "rules", "local.cf"), "w", encoding="utf-8") as local:
                local.write(own)
            self.assertEqual(LIBRARY.PrepareSpamAssassin(root.encode()), 1)
            with open(os.path.join(rules, "rules", "local.cf"), encoding="utf-8") as local:
                self.assertEqual(local.read(), kept)
        self.assertEqual(LIBRARY.PrepareSpamAssassin(None), 0)

    def test_path_type(self):
        self.assertEqual(LIBRARY.IsPathNTFS(b"/proc"), 0)

    def test_survey_goes_nowhere_unconfigured(self):
        config = os.path.join(self.scratch.name, "quillmere.conf")
        with open(config, "w", encoding="utf-8") as out:
            out.write("[Quillmere]\n")
        os.environ["QUILLMERE_CONFIG"] = config
        survey = os.path.join(self.scratch.name, "survey.ini")
        with open(survey, "w", encoding="utf-8") as out:
            out.write("[Install]\nProduct=Quillmere\n")
        error = ctypes.create_string_buffer(256)
        self.assertEqual(LIBRARY.PostInstallSurvey(b"https://survey.example/post", survey.encode(), error), 0)
        self.assertEqual(error.value, b"")
        with open(config, "a", encoding="utf-8") as out:
            out.write("SurveyURL=https://survey.invalid/post\n")
        self.assertEqual(LIBRARY.PostInstallSurvey(b"https://survey.example/post", survey.encode(), error), 1)
        self.assertIn(b"not the configured one", error.value)
        self.assertEqual(self.errors[-1][0], "PostInstallSurvey")


def main():
    global LIBRARY
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    if not (os.environ.get("QM_TEST_DB_DIR") and os.environ.get("ISC_USER") and os.environ.get("ISC_PASSWORD")):
        print("skipped: QM_TEST_DB_DIR, ISC_USER and ISC_PASSWORD are needed")
        return SKIPPED
    LIBRARY = load_library(sys.argv[1])
    result = unittest.main(argv=[sys.argv[0]], exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
