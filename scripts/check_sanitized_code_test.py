#!/usr/bin/env python3
"""Tests of the sanitized code check (check_sanitized_code.py): each case
writes a small source tree and a build folder's compile_commands.json and
checks the verdict."""

import json
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import check_sanitized_code  # noqa: E402

SAN = '-fsanitize=address,undefined -fno-omit-frame-pointer'
OFF = SAN + ' -O0 -fno-sanitize=all'


class CheckSanitizedCode(unittest.TestCase):
    def verdict(self, units):
        """units: (file below the root, options, sources a unity unit includes
        or None). Returns (problems, sanitized build)."""
        with tempfile.TemporaryDirectory() as root:
            entries = []
            for rel, options, included in units:
                path = os.path.join(root, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, 'w', encoding='utf-8') as f:
                    for inc in included or []:
                        f.write('#include "%s"\n' % os.path.join(root, inc))
                entries.append({'directory': os.path.join(root, 'build'),
                                'command': 'c++ %s -c %s' % (options, path), 'file': path})
            return check_sanitized_code.check(entries, root)

    def test_cases(self):
        lib_unity = 'build/internal/a/CMakeFiles/tolv_a.dir/Unity/unity_0_cxx.cxx'
        test_unity = 'build/internal/a/CMakeFiles/a_test.dir/Unity/unity_0_cxx.cxx'
        cases = [
            # (what, units, problems expected, sanitized build)
            ('library and test units checked',
             [(lib_unity, SAN, ['internal/a/a.cpp']), (test_unity, SAN, ['internal/a/a_test.cpp'])],
             [], True),
            ('test code unchecked',
             [(lib_unity, SAN, ['internal/a/a.cpp']), (test_unity, OFF, ['internal/a/a_test.cpp']),
              ('tests/fixtures/fake.cpp', OFF, None),
              ('build/CMakeFiles/tolv_pch_test.dir/cmake_pch.hxx.cxx', OFF, None),
              ('cmake/precompiled/host.cpp', OFF, None)],
             [], True),
            ('a library unit without the undefined-behaviour checks',
             [(lib_unity, SAN + ' -fno-sanitize=undefined', ['internal/a/a.cpp', 'internal/a/b.cpp'])],
             ['internal/a/a.cpp: compiled without undefined',
              'internal/a/b.cpp: compiled without undefined'], True),
            ('a library source in an unchecked test unit',
             [(lib_unity, SAN, ['internal/a/a.cpp']),
              (test_unity, OFF, ['internal/a/a_test.cpp', 'internal/a/helper.cpp'])],
             ['internal/a/helper.cpp: compiled without address, undefined'], True),
            ('a test tool is code under test',
             [('tests/tools/drive/main.cpp', OFF, None), (lib_unity, SAN, ['internal/a/a.cpp'])],
             ['tests/tools/drive/main.cpp: compiled without address, undefined'], True),
            ('a build without the sanitizers',
             [(lib_unity, '-O2', ['internal/a/a.cpp'])], [], False),
        ]
        for what, units, want, sanitized in cases:
            with self.subTest(what):
                self.assertEqual(self.verdict(units), (want, sanitized))


if __name__ == '__main__':
    unittest.main()
