#!/usr/bin/env python3
"""Checks every #include "..." below src/ and tests/ against src/layering.txt.

Usage: check_includes.py <source tree>
Prints each include that its rule does not allow and exits 1 when there is one.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCE_SUFFIXES = ('.h', '.hpp', '.c', '.cc', '.cpp')


def read_rules(path):
    rules = {}
    with open(path, encoding='utf-8') as f:
        for number, line in enumerate(f, 1):
            line = line.split('#', 1)[0].strip()
            if not line:
                continue
            if ':' not in line:
                sys.exit(f'{path}:{number}: expected "<folder> : <folders>"')
            folder, rest = (part.strip() for part in line.split(':', 1))
            allowed, _, denied = rest.partition('-')
            rules[folder] = (allowed.split() + [folder], denied.split())
    return rules


def under(path, folder):
    return path == folder or path.startswith(folder + '/')


def governing(rules, path, shortest=False):
    matches = sorted((folder for folder in rules if under(path, folder)), key=len, reverse=not shortest)
    return matches[0] if matches else None


def resolve(root, including, target):
    """The tree-relative path an include names, or None for headers outside the tree."""
    beside = os.path.normpath(os.path.join(os.path.dirname(including), target))
    if os.path.exists(os.path.join(root, beside)):
        return beside
    for base in ('src', 'tests'):
        candidate = os.path.normpath(os.path.join(base, target))
        if os.path.exists(os.path.join(root, candidate)):
            return candidate
    # Generated headers (messages, build information) live in the build
    # folder under the name of their package's folder.
    first = target.split('/', 1)[0]
    if '/' in target and os.path.isdir(os.path.join(root, 'src', first)):
        return os.path.normpath(os.path.join('src', target))
    return None


def check(root):
    rules = read_rules(os.path.join(root, 'src', 'layering.txt'))
    # "fixtures" is no folder: it lists what unit tests may use besides their area.
    fixtures = rules.pop('fixtures', ([], []))[0]
    fixtures = [folder for folder in fixtures if folder != 'fixtures']
    faults = []
    for top in ('src', 'tests'):
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = sorted(d for d in dirs if not d.startswith('.'))
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.relpath(os.path.join(folder, name), root)
                is_test = '_test' in name
                rule = governing(rules, path, shortest=is_test)
                if rule is None:
                    continue
                allowed, denied = rules[rule]
                if is_test:
                    allowed = allowed + fixtures
                with open(os.path.join(root, path), encoding='utf-8', errors='replace') as f:
                    text = f.read()
                for target in INCLUDE.findall(text):
                    resolved = resolve(root, path, target)
                    if resolved is None or under(resolved, os.path.dirname(path)):
                        continue
                    ok = any(under(resolved, a) for a in allowed) and not any(under(resolved, d) for d in denied)
                    if not ok:
                        faults.append(f'{path}: includes "{target}", which the rule of {rule} does not allow')
    return faults


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    faults = check(sys.argv[1])
    for fault in faults:
        print(fault)
    sys.exit(1 if faults else 0)


if __name__ == '__main__':
    main()
