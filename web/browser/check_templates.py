#!/usr/bin/env python3
"""Checks the Templates folder the way libxslt and a browser will meet it.

Every stylesheet compiles with xsltproc and renders its recorded page XML
(pages/<template>[-case].xml, else pages/common.xml) into HTML that
`xmllint --html` reads without error; every href, src and form action of
the result resolves to a file of Templates with exact case (or is a page of
Quillmere.dll); every phrase between "[$" and "$]" has its English text in
Languages.ini; every settings field has its description (the settings
template marks one without); a template whose output method is xml (a feed) is read
back with `xmllint` as XML instead; no stylesheet uses disable-output-escaping or document(), and
no script writes markup with innerHTML.

Test-only pages (--overlay DIR, as the browser tests add them to their
copy of Templates) are checked in a copy of Templates with the overlay on
top; their links may name the overlay's files.

usage: check_templates.py TEMPLATES_DIR PAGES_DIR [OUTPUT_DIR] [--overlay DIR]
"""
import html.parser
import os
import re
import shutil
import subprocess
import sys
import tempfile

# libxml2's HTML parser predates HTML5 and names these elements unknown.
HTML5_ELEMENTS = {"header", "main", "footer", "nav", "section", "article", "aside", "figure", "figcaption",
                  "details", "summary", "svg", "template", "output", "time", "mark"}
VIEW_NAME = re.compile(r"^[a-z0-9_]+$")


def english_phrases(language_file):
    phrases = set()
    section = None
    with open(language_file, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\r\n")
            if line.startswith("["):
                section = line[1:line.find("]")]
            elif section == "en" and "=" in line and not line.startswith(";"):
                phrases.add(line.split("=", 1)[1].strip())
    return phrases


def exact_case_exists(root, relative):
    here = root
    for part in relative.split("/"):
        if part in ("", "."):
            continue
        if part == ".." or not os.path.isdir(here) or part not in os.listdir(here):
            return False
        here = os.path.join(here, part)
    return os.path.isfile(here)


class Links(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.links = []
        self.elements = []

    def handle_starttag(self, tag, attrs):
        self.elements.append(tag)
        for name, value in attrs:
            if name in ("href", "src", "action", "formaction") and value is not None:
                self.links.append((tag, name, value))
            if name.startswith("on"):
                self.links.append((tag, name, "inline handler"))


def check_link(templates, tag, name, value):
    if value == "inline handler":
        return "inline event handler on <%s>" % tag
    if value.startswith("#") or value == "":
        return None
    if re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*:", value) or value.startswith("//") or "\\" in value:
        return "%s=%r leaves the server" % (name, value)
    path = value.split("#", 1)[0].split("?", 1)[0]
    if path == "Quillmere.dll":
        view = re.search(r"[?&]view=([^&#]*)", value)
        if not view or not VIEW_NAME.match(view.group(1)):
            return "%s=%r names no page in exact (lower) case" % (name, value)
        return None
    if not exact_case_exists(templates, path):
        return "%s=%r is no file of Templates (exact case)" % (name, value)
    return None


def check_phrases(label, rendered, phrases, failures):
    for phrase in re.findall(r"\[\$(.*?)\$\]", rendered, re.S):
        if " ".join(phrase.split()) not in phrases:
            failures.append("%s: phrase %r has no English text" % (label, phrase))


def main():
    args = sys.argv[1:]
    overlay = None
    if "--overlay" in args:
        at = args.index("--overlay")
        overlay = args[at + 1]
        del args[at:at + 2]
    templates, pages = args[0].rstrip("/"), args[1]
    output = args[2] if len(args) > 2 else None
    with tempfile.TemporaryDirectory() as scratch:
        combined = templates
        overlaid = set()
        if overlay:
            combined = os.path.join(scratch, "Templates")
            shutil.copytree(templates, combined)
            for name in os.listdir(overlay):
                shutil.copy(os.path.join(overlay, name), combined)
                overlaid.add(name)
        return check(templates, combined, overlaid, pages, output)


def check(templates, combined, overlaid, pages, output):
    if output:
        os.makedirs(output, exist_ok=True)
    phrases = english_phrases(os.path.join(templates, "Languages.ini"))
    failures = []
    checked = 0

    sources = []
    for folder, _, files in os.walk(combined):
        for name in files:
            sources.append(os.path.join(folder, name))
    # The system's own mails (notices, reports) are rendered by the engine,
    # not served: they start with their <subject> and keep their styles inline.
    mails = set(p for p in sources if p.endswith(".xsl") and "<subject>" in open(p, encoding="utf-8").read())
    for path in sorted(sources):
        rel = os.path.relpath(path, combined)
        if path.endswith(".xsl"):
            text = open(path, encoding="utf-8").read()
            if "disable-output-escaping" in text:
                failures.append("%s: disable-output-escaping" % rel)
            if re.search(r"document\s*\(", text):
                failures.append("%s: document()" % rel)
            if re.search(r"<script(?![^>]*\bsrc=)[^>]*>", text):
                failures.append("%s: inline script" % rel)
            if path not in mails and re.search(r"\sstyle\s*=", text):
                failures.append("%s: inline style" % rel)
        if path.endswith(".js") and re.search(r"\.(innerHTML|outerHTML)\b|insertAdjacentHTML|document\.write", open(path, encoding="utf-8").read()):
            failures.append("%s: writes markup as text" % rel)

    # Templates whose output is XML (a feed) rather than a page.
    feeds = set(p for p in sources if p.endswith(".xsl") and p not in mails and
                re.search(r"<xsl:output[^>]*method=\"xml\"", open(p, encoding="utf-8").read()))
    page_templates = sorted(p for p in sources
                            if p.endswith(".xsl") and os.path.dirname(p) == combined and p not in mails)
    fixtures = sorted(os.listdir(pages))
    for stylesheet in page_templates:
        stem = os.path.basename(stylesheet)[:-4]
        own = [f for f in fixtures if f.endswith(".xml") and (f == stem + ".xml" or f.startswith(stem + "-"))]
        for fixture in own or ["common.xml"]:
            checked += 1
            label = "%s with %s" % (os.path.basename(stylesheet), fixture)
            run = subprocess.run(["xsltproc", "--nonet", stylesheet, os.path.join(pages, fixture)],
                                 capture_output=True, text=True)
            if run.returncode != 0 or run.stderr.strip():
                failures.append("%s: xsltproc: %s" % (label, run.stderr.strip() or run.returncode))
                continue
            rendered = run.stdout
            if stylesheet in feeds:
                # A feed is XML for feed readers: well-formed, its phrases known.
                lint = subprocess.run(["xmllint", "--noout", "-"], input=rendered, capture_output=True, text=True)
                if lint.returncode != 0:
                    first = (lint.stderr.strip().splitlines() or [str(lint.returncode)])[0]
                    failures.append("%s: xmllint (XML): %s" % (label, first))
                check_phrases(label, rendered, phrases, failures)
                continue
            if output:
                with open(os.path.join(output, "%s--%s.html" % (stem, fixture[:-4])), "w", encoding="utf-8") as f:
                    f.write(rendered)
            lint = subprocess.run(["xmllint", "--html", "--noout", "-"], input=rendered, capture_output=True, text=True)
            for line in lint.stderr.splitlines():
                m = re.search(r"HTML parser error : (.*)", line)
                if not m:
                    continue
                unknown = re.match(r"Tag (\w+) invalid", m.group(1))
                if unknown and unknown.group(1) in HTML5_ELEMENTS:
                    continue
                failures.append("%s: xmllint: %s" % (label, m.group(1)))
            if lint.returncode != 0:
                failures.append("%s: xmllint exit %d" % (label, lint.returncode))
            if not rendered.startswith("<!DOCTYPE html>"):
                failures.append("%s: no HTML5 doctype" % label)
            if "charset=UTF-8" not in rendered:
                failures.append("%s: not UTF-8" % label)
            if "Content-Security-Policy" not in rendered:
                failures.append("%s: no content-security policy" % label)
            parser = Links()
            parser.feed(rendered)
            for element in ("object", "embed", "applet"):
                if element in parser.elements:
                    failures.append("%s: <%s> element" % (label, element))
            # A page of the product may only name the product's files.
            link_root = combined if os.path.basename(stylesheet) in overlaid else templates
            for tag, name, value in parser.links:
                problem = check_link(link_root, tag, name, value)
                if problem:
                    failures.append("%s: %s" % (label, problem))
            check_phrases(label, rendered, phrases, failures)
            # A settings field the descriptions lack shows its bare name.
            for setting in sorted(set(re.findall(r'data-qm-undescribed="([^"]*)"', rendered))):
                failures.append("%s: setting %s has no description in common/setting_descriptions.xsl" % (label, setting))

    for failure in failures:
        print("FAIL " + failure)
    print("%d passed, %d failed" % (checked - len({f.split(":")[0] for f in failures if " with " in f}),
                                    len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
