#!/usr/bin/env python3
"""Runs scripts/setup.sh against the real Firebird server with configuration
files of its own, the way CI does (no standard input), and checks the
programs' own Firebird account it writes: made with a random password the
first time, kept while it works, replaced when it does not, never logged.

Each case names an account of its own in DBUser, so the account the other
tests use is never touched; the accounts are dropped at the end.
Needs root and the administrator in ISC_USER / ISC_PASSWORD. Exit code 77
means skipped."""

import os
import re
import stat
import subprocess
import sys
import tempfile
import unittest

SKIPPED = 77
SETUP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "setup.sh")


def isql(sql, user=None, password=None, bail=True):
    """Runs statements; the credentials go through the environment."""
    env = dict(os.environ)
    if user is not None:
        env["ISC_USER"], env["ISC_PASSWORD"] = user, password
    return subprocess.run(["isql-fb", "-q"] + (["-bail"] if bail else []), input=sql, capture_output=True,
                          text=True, env=env, check=False, timeout=60)


def scratch_database_sql(folder, statements=""):
    return "create database 'localhost:%s/scratch.fdb';\n%s\ncommit;\ndrop database;\n" % (folder, statements)


class SetupScript(unittest.TestCase):
    accounts = []

    @classmethod
    def tearDownClass(cls):
        with tempfile.TemporaryDirectory(prefix="qm-setuptest-") as folder:
            os.chmod(folder, 0o777)
            drops = "".join("drop user %s;\n" % name for name in cls.accounts)
            isql(scratch_database_sql(folder, drops), bail=False)

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="qm-setuptest-")
        os.chmod(self.scratch.name, 0o777)
        self.config = os.path.join(self.scratch.name, "etc", "quillmere.conf")
        os.makedirs(os.path.dirname(self.config))
        self.account = "QMSETUPTEST%d_%d" % (os.getpid(), len(SetupScript.accounts))
        SetupScript.accounts.append(self.account)

    def tearDown(self):
        self.scratch.cleanup()

    def write_config(self, text):
        with open(self.config, "w", encoding="utf-8") as out:
            out.write(text)

    def read_config(self):
        with open(self.config, encoding="utf-8") as source:
            return source.read()

    def setting(self, name):
        found = re.search(r"^%s=(.*)$" % name, self.read_config(), re.MULTILINE)
        return found.group(1) if found else None

    def run_setup(self):
        env = dict(os.environ, QUILLMERE_CONFIG=self.config)
        run = subprocess.run(["bash", SETUP], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             env=env, check=False, timeout=600)
        return run.returncode, run.stdout + run.stderr

    def can_create_database(self, user, password):
        return isql(scratch_database_sql(self.scratch.name), user, password).returncode == 0

    def test_account_is_made_then_kept_then_replaced_when_it_fails(self):
        self.write_config("# the operator's note\n[Quillmere]\nDBUser=%s\nDBPath=/srv/qm\n[Other]\nX=1\n"
                          % self.account.lower())
        status, output = self.run_setup()
        self.assertEqual(status, 0, output)
        password = self.setting("DBPassword")
        self.assertRegex(password or "", r"^[0-9a-f]{40}$")
        self.assertNotIn(password, output)
        self.assertEqual(stat.S_IMODE(os.stat(self.config).st_mode), 0o600)
        text = self.read_config()
        for kept in ("# the operator's note\n", "DBPath=/srv/qm\n", "[Other]\nX=1\n"):
            self.assertIn(kept, text)
        self.assertEqual(self.setting("DBUser"), self.account.lower())
        self.assertTrue(self.can_create_database(self.account, password))

        status, output = self.run_setup()
        self.assertEqual(status, 0, output)
        self.assertEqual(self.read_config(), text, "a working account is kept as it is")
        self.assertEqual(os.listdir(os.path.dirname(self.config)), ["quillmere.conf"])

        self.write_config(text.replace(password, "not-the-password"))
        status, output = self.run_setup()
        self.assertEqual(status, 0, output)
        renewed = self.setting("DBPassword")
        self.assertRegex(renewed or "", r"^[0-9a-f]{40}$")
        self.assertNotEqual(renewed, password)
        self.assertNotIn(renewed, output)
        self.assertTrue(self.can_create_database(self.account, renewed))
        self.assertFalse(self.can_create_database(self.account, password))

    def test_name_that_is_no_plain_user_name_changes_nothing(self):
        text = "[Quillmere]\nDBUser=x'; drop user SYSDBA; --\n"
        self.write_config(text)
        status, output = self.run_setup()
        self.assertNotEqual(status, 0, output)
        self.assertIn("not a plain Firebird user name", output)
        self.assertEqual(self.read_config(), text)


def main():
    if os.geteuid() != 0 or not (os.environ.get("ISC_USER") and os.environ.get("ISC_PASSWORD")):
        print("skipped: needs root and ISC_USER / ISC_PASSWORD")
        return SKIPPED
    result = unittest.main(argv=[sys.argv[0]], exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
