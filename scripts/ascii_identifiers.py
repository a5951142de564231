#!/usr/bin/env python3
"""Fails when a C++ source has a byte outside ASCII anywhere but in a comment,
a string or a character literal: identifiers stay ASCII, so no two can look
alike while differing. Usage: ascii_identifiers.py FILE..."""

import re
import sys

TOKENS = re.compile(r'''
    (?P<raw>R"(?P<delim>[^(\s]*)\(.*?\)(?P=delim)")   # raw string
  | (?P<string>"(?:\\.|[^"\\\n])*")                  # string
  | (?P<char>'(?:\\.|[^'\\\n])*')                    # character, or a digit separator
  | (?P<line>//[^\n]*)                               # line comment
  | (?P<block>/\*.*?\*/)                             # block comment
''', re.S | re.X)

failed = False
for name in sys.argv[1:]:
    text = open(name, encoding="utf-8", errors="surrogateescape").read()
    code = TOKENS.sub(lambda m: "\n" * m.group(0).count("\n"), text)
    for number, line in enumerate(code.split("\n"), 1):
        if any(ord(c) > 127 for c in line):
            print(f"{name}:{number}: a character outside ASCII in code", file=sys.stderr)
            failed = True
sys.exit(1 if failed else 0)
