#!/usr/bin/env python3
"""Compiles the C++ examples of the docs against the kit, so that they stay true.

A ```cpp block is compiled when the line before its fence is one of

    <!-- compile: body -->   statements: wrapped in a function; its #include lines go first
    <!-- compile: file -->   a whole translation unit, taken as it is

(an HTML comment: invisible where the Markdown is rendered). Unmarked blocks are
left alone. Every block sees the plugin's own names that the examples use
(helperNextToThePlugin, apply, logError, ...) from examples_prelude.h, and is
checked with -Wall -Wextra -Werror -Wunused-result, syntax only. Diagnostics
name the line of the Markdown file. A file given without a single marked block
fails, so that a lost marker does not go unnoticed.

    check_examples.py --cxx g++ --include kit/cpp/include --root REPO README.md docs/plugin-kit.md
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

MARKER = re.compile(r'^\s*<!--\s*compile:\s*(\S+)\s*-->\s*$')
FENCE_OPEN = re.compile(r'^(\s*)```\s*(\S*)')
FENCE_CLOSE = re.compile(r'^\s*```\s*$')
INCLUDE = re.compile(r'^\s*#\s*include\b')
MODES = ('body', 'file')
FLAGS = ['-std=c++20', '-fsyntax-only', '-Wall', '-Wextra', '-Werror', '-Wunused-result']
PRELUDE = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'examples_prelude.h')


class Block:
    def __init__(self, doc, mode, first_line, lines):
        self.doc = doc                # the Markdown file's name, as diagnostics show it
        self.mode = mode
        self.first_line = first_line  # the file's line number of lines[0]
        self.lines = lines


def extract(doc, text):
    """The marked blocks of one Markdown text, and the faults of its markers."""
    blocks, faults = [], []
    lines = text.split('\n')
    i = 0
    while i < len(lines):
        marker = MARKER.match(lines[i])
        i += 1
        if not marker:
            continue
        where = '%s:%d' % (doc, i)
        mode = marker.group(1)
        if mode not in MODES:
            faults.append('%s: unknown compile mode "%s" (%s)' % (where, mode, ' or '.join(MODES)))
            continue
        fence = FENCE_OPEN.match(lines[i]) if i < len(lines) else None
        if not fence or fence.group(2) != 'cpp':
            faults.append('%s: the marker is not followed by a ```cpp block' % where)
            continue
        indent = len(fence.group(1))
        i += 1
        start, body = i + 1, []
        while i < len(lines) and not FENCE_CLOSE.match(lines[i]):
            body.append(lines[i][indent:] if lines[i][:indent].strip() == '' else lines[i])
            i += 1
        if i == len(lines):
            faults.append('%s: the ```cpp block is never closed' % where)
            break
        i += 1
        blocks.append(Block(doc, mode, start, body))
    return blocks, faults


def line_directive(number, doc):
    return '#line %d "%s"' % (number, doc)


def translation_unit(block):
    """The source the compiler checks, with #line directives back to the Markdown."""
    out = ['#include "%s"' % PRELUDE]
    if block.mode == 'file':
        out.append(line_directive(block.first_line, block.doc))
        out.extend(block.lines)
        return '\n'.join(out) + '\n'
    includes = [(n, l) for n, l in enumerate(block.lines, block.first_line) if INCLUDE.match(l)]
    statements = [(n, l) for n, l in enumerate(block.lines, block.first_line) if not INCLUDE.match(l)]
    for number, line in includes:
        out.append(line_directive(number, block.doc))
        out.append(line)
    out.append('void docExample() {')
    previous = None
    for number, line in statements:
        # Only where lines were taken out: a directive inside a raw string would change it.
        if previous is None or number != previous + 1:
            out.append(line_directive(number, block.doc))
        out.append(line)
        previous = number
    out.append('}')
    return '\n'.join(out) + '\n'


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--cxx', default=os.environ.get('CXX', 'g++'))
    parser.add_argument('--include', action='append', default=[], help='an include folder of the kit')
    parser.add_argument('--root', default='.', help='the folder the docs are named relative to')
    parser.add_argument('docs', nargs='+')
    args = parser.parse_args()

    failed = 0
    checked = 0
    with tempfile.TemporaryDirectory(prefix='pb-doc-examples-') as scratch:
        for doc in args.docs:
            with open(os.path.join(args.root, doc), encoding='utf-8') as f:
                blocks, faults = extract(doc, f.read())
            for fault in faults:
                print('not ok - ' + fault)
                failed += 1
            if not blocks:
                print('not ok - %s: no ```cpp block is marked to be compiled' % doc)
                failed += 1
            for block in blocks:
                checked += 1
                name = '%s:%d' % (doc, block.first_line - 1)
                source = os.path.join(scratch, 'example%d.cpp' % checked)
                with open(source, 'w', encoding='utf-8') as f:
                    f.write(translation_unit(block))
                command = [args.cxx] + FLAGS + ['-I' + d for d in args.include] + [source]
                # The #line names are relative to the root; so is the compiler's view of them.
                run = subprocess.run(command, cwd=args.root, capture_output=True, text=True)
                if run.returncode == 0:
                    print('ok - %s (%s) compiles' % (name, block.mode))
                else:
                    failed += 1
                    print('not ok - %s (%s) does not compile:' % (name, block.mode))
                    print((run.stdout + run.stderr).rstrip())
    print('doc examples: %d checked, %d faults' % (checked, failed))
    return 0 if failed == 0 else 1


if __name__ == '__main__':
    sys.exit(main())
