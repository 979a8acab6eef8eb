#!/usr/bin/env python3
"""The template check finds each fault of bad-templates/ (and passes the
real Templates folder, which web.Templates runs)."""
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BAD = os.path.join(HERE, "bad-templates")


class TemplateCheckFindsFaults(unittest.TestCase):
    def test_every_fault_is_reported(self):
        run = subprocess.run([sys.executable, os.path.join(HERE, "check_templates.py"), BAD, os.path.join(BAD, "pages")],
                             capture_output=True, text=True)
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        expected = [
            "broken.xsl: disable-output-escaping",
            "broken.xsl: inline script",
            "broken.xsl: inline style",
            "reads_files.xsl: document()",
            "writer.js: writes markup as text",
            "href='Site.css' is no file of Templates (exact case)",
            "src='https://cdn.example/lib.js' leaves the server",
            "href='Quillmere.dll?view=User_List' names no page in exact (lower) case",
            "inline event handler on <button>",
            "<object> element",
            "phrase 'A phrase nobody wrote down' has no English text",
            "bad_feed.xsl with common.xml: xmllint (XML):",
            "setting GreyListing/NewThing has no description",
        ]
        for fault in expected:
            self.assertIn(fault, run.stdout, run.stdout)


if __name__ == "__main__":
    unittest.main()
