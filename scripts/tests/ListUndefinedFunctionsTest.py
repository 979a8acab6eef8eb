#!/usr/bin/env python3
"""list-undefined-functions.py over a small document folder and code tree of
its own: which names count as functions, which the code defines, and the
allow-list."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'list-undefined-functions.py')

DOCUMENT = """# Widgets

**Purpose and setting**

`NotInAnInterface` (x) is named outside an interface section.

**Interfaces**

- `CWidget::Spin` (speed) -> bool: spins.
- `CWidget::~CWidget`: frees the widget.
- `CGadget::Fold` (): folds; `Unfold` → bool; `Setting` (section `Gadgets`) is no function.
- `Crank` (turns): missing; `Limit` ("10" when missing) is a setting; `Size` (MB, 25) too.
- `CGadget`: a class named without arguments is no function.

| Function | Arguments | Result |
|---|---|---|
| `Polish` | cloth → bool | first cell names a function |
| `Paint` (colour) | `Brush` (wide) | only the first cell counts |

**Algorithms**

`Hidden` (x) is described here, not declared.

## Gadgets

**Interfaces**

- `CGadget::Twist` (angle) -> int: missing in the code.
- `Allowed` (x): the code leaves it out on purpose.
"""

CODE = {
    'lib/Widget.h': 'class CWidget {\npublic:\n    bool Spin(int speed);\n};\nint Unfold();\n',
    'lib/Gadget.cpp': 'struct CGadget { void Fold() {} };\nbool Polish(const char* cloth) { return cloth; }\n',
    'lib/tests/GadgetTest.cpp': 'void Crank(int turns) {}\nvoid Paint(int colour) {}\n',
    'build/Generated.cpp': 'int Twist(int angle) { return angle; }\n',
}


class ListUndefinedFunctions(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix='undefined-functions-')
        root = self.scratch.name
        self.documents = os.path.join(root, 'documents')
        self.code = os.path.join(root, 'code')
        os.makedirs(self.documents)
        with open(os.path.join(self.documents, 'widgets.md'), 'w', encoding='utf-8') as out:
            out.write(DOCUMENT)
        with open(os.path.join(self.documents, 'notes.txt'), 'w', encoding='utf-8') as out:
            out.write('**Interfaces**\n\n- `NotMarkdown` (x)\n')
        # Documents in sub-folders count too.
        os.makedirs(os.path.join(self.documents, 'more'))
        with open(os.path.join(self.documents, 'more', 'gears.md'), 'w', encoding='utf-8') as out:
            out.write('**Interfaces**\n\n- `Mesh` (gear): missing; `Spin` (x) is defined.\n')
        for path, text in CODE.items():
            full = os.path.join(self.code, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, 'w', encoding='utf-8') as out:
                out.write(text)

    def tearDown(self):
        self.scratch.cleanup()

    def run_script(self, *extra):
        return subprocess.run([sys.executable, SCRIPT, self.documents, '--root', self.code, *extra],
                              capture_output=True, text=True, check=False)

    def test_lists_what_the_code_does_not_define(self):
        run = self.run_script()
        self.assertEqual(run.returncode, 1, run.stderr)
        # Tests and build output define nothing; settings, classes and
        # cells after the first are no functions; a destructor is its class.
        self.assertEqual(run.stdout.split(), ['Allowed', 'CGadget::Twist', 'Crank', 'Mesh', 'Paint'])

    def test_allow_list_takes_names_with_their_reasons(self):
        allowed = os.path.join(self.scratch.name, 'allowed.txt')
        with open(allowed, 'w', encoding='utf-8') as out:
            out.write('# why each is left out\n\nAllowed: built elsewhere\nCGadget::Twist: no twisting here\n'
                      'Crank: no cranks\nMesh: no gears\nPaint: painted by hand\n')
        run = self.run_script('--allow', allowed)
        self.assertEqual((run.returncode, run.stdout), (0, ''), run.stderr)

    def test_allow_list_line_without_reason_is_refused(self):
        allowed = os.path.join(self.scratch.name, 'allowed.txt')
        with open(allowed, 'w', encoding='utf-8') as out:
            out.write('Crank\n')
        run = self.run_script('--allow', allowed)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn('allowed.txt:1', run.stderr)


if __name__ == '__main__':
    unittest.main()
