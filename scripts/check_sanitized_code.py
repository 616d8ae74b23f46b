#!/usr/bin/env python3
"""Checks that a sanitized build checks the code under test.

In a sanitized build (cmake -DTOLV_SANITIZE=ON) test code (the test
programs' own sources, the fixtures) is compiled without the sanitizers'
checks and every other source with them (cmake/Tolv.cmake). This reads the
build folder's compile_commands.json and fails when a source that is not test
code is compiled without the address or undefined-behaviour checks, or when a
unit compiled without them holds a source that is not test code. A build
without the sanitizers passes with nothing to check.

  check_sanitized_code.py BUILD_DIR [--root SOURCE_DIR]
"""

import argparse
import json
import os
import re
import shlex
import sys

UNITY_INCLUDE = re.compile(r'^#include "([^"]+)"', re.M)
TEST_SOURCE = re.compile(r'_tests?\.cpp$')


def sanitizers(args):
    """The sanitizers the arguments leave on, in order of the options."""
    on = set()
    for arg in args:
        for prefix, add in (('-fsanitize=', True), ('-fno-sanitize=', False)):
            if arg.startswith(prefix):
                for name in arg[len(prefix):].split(','):
                    if add:
                        on.add(name)
                    elif name == 'all':
                        on.clear()
                    else:
                        on.discard(name)
    return on


def is_test_code(rel):
    return (rel.startswith('tests/') and not rel.startswith('tests/tools/')) or \
        bool(TEST_SOURCE.search(rel))


def sources_of(entry, root):
    path = entry['file']
    if not os.path.isabs(path):
        path = os.path.join(entry.get('directory', ''), path)
    rel = os.path.relpath(path, root)
    if os.path.basename(path).startswith('cmake_pch') or rel.startswith('cmake/precompiled/'):
        # The precompiled headers' units: headers only, no code of the tree.
        return []
    if '/Unity/' in path:
        try:
            with open(path, encoding='utf-8') as f:
                text = f.read()
        except OSError:
            return [rel]
        included = [os.path.relpath(p, root) for p in UNITY_INCLUDE.findall(text)]
        return [p for p in included if not p.startswith(('build', '..'))] or [rel]
    return [rel]


def check(entries, root):
    problems = []
    sanitized_build = any('address' in sanitizers(shlex.split(e['command']) if 'command' in e
                                                  else e['arguments'])
                          for e in entries)
    if not sanitized_build:
        return problems, False
    for entry in entries:
        args = shlex.split(entry['command']) if 'command' in entry else entry['arguments']
        on = sanitizers(args)
        checked = {'address', 'undefined'} <= on
        if checked:
            continue
        for src in sources_of(entry, root):
            if not is_test_code(src):
                problems.append('%s: compiled without %s' %
                                (src, ', '.join(sorted({'address', 'undefined'} - on))))
    return problems, True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('build_dir')
    parser.add_argument('--root', default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    opts = parser.parse_args()
    path = os.path.join(opts.build_dir, 'compile_commands.json')
    try:
        with open(path, encoding='utf-8') as f:
            entries = json.load(f)
    except (OSError, ValueError) as err:
        print('sanitized code check: cannot read %s: %s' % (path, err), file=sys.stderr)
        return 1
    problems, sanitized = check(entries, os.path.abspath(opts.root))
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print('sanitized code check: %d sources of the code under test are not checked' %
              len(problems), file=sys.stderr)
        return 1
    print('sanitized code check: %d units, %s' %
          (len(entries), 'code under test checked' if sanitized else 'not a sanitized build'))
    return 0


if __name__ == '__main__':
    sys.exit(main())
