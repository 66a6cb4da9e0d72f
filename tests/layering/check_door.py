#!/usr/bin/env python3
"""Checks that the file services act on the workspace through one door.

Usage: check_door.py <source tree> <allow-list>

Every writing call (a system call that opens for writing, writes,
truncates, creates, links, renames, makes or removes a folder, changes a
mode, owner or time; or the file objects' methods that do the same) in the
client library's connection and services (src/clientlib/client and its file
services' folder, tests and test utilities aside) must stand in the gate's
folder or be named in the allow-list with its reason. Prints each call that
is neither and exits 1 when there is one.

The allow-list holds one line per permission:
    gate <folder>/ : <reason>          every call in the folder's files is
                                       the gate's
    allow <file> <call> <count> : <reason>
                                       at most count calls of that name
"""
import os
import re
import sys

FOLDERS = ('src/clientlib/client', 'src/clientlib/client/files', 'src/clientlib/client/gate',
           'src/clientlib/support', 'src/clientlib/rpc')

SYSCALLS = re.compile(
    r'(?<![\w.>])(?:::)?(write|pwrite|pwrite64|writev|pwritev|ftruncate|truncate|'
    r'link|linkat|symlink|symlinkat|rename|renameat|renameat2|mkdir|mkdirat|rmdir|'
    r'unlink|unlinkat|remove|chmod|fchmod|fchmodat|chown|fchown|fchownat|lchown|'
    r'utime|utimes|futimes|futimens|utimensat|mknod|mknodat|mkfifo|mkfifoat|creat|'
    r'fopen|copy_file_range|fallocate|posix_fallocate|sendfile)\s*\(')
METHODS = re.compile(
    r'(?:->|\.)(Rename|Unlink|UnlinkNoRetry|Chmod|Chmod2|ChmodTime|ChmodTimeHP|'
    r'Truncate|MkDir|RmDir|SetAttribute|SetExtendedAttribute|SetExtendedAttributes|'
    r'Write|WriteFileAtomic)\s*\(')
# An open for writing: the flags are read up to the end of the statement.
OPEN_FOR_WRITING = re.compile(
    r'(?<![\w.>])(?:::)?(open|openat|open64|openat2)\s*\([^;]*?\b(O_WRONLY|O_RDWR|O_CREAT|O_TRUNC|O_APPEND)\b',
    re.S)
FILE_OPEN_FOR_WRITING = re.compile(r'(?:->|\.)(Open)\s*\(\s*FOM_(?:WRITE|RW|APPEND)')


def read_allowed(path):
    gate, allowed = set(), {}
    with open(path, encoding='utf-8') as f:
        for number, line in enumerate(f, 1):
            line = line.split('#', 1)[0].strip()
            if not line:
                continue
            head, _, reason = line.partition(':')
            words = head.split()
            if not reason.strip():
                sys.exit(f'{path}:{number}: a permission needs its reason after ":"')
            if words[:1] == ['gate'] and len(words) == 2 and words[1].endswith('/'):
                gate.add(words[1].rstrip('/'))
            elif words[:1] == ['allow'] and len(words) == 4 and words[3].isdigit():
                allowed[(words[1], words[2])] = int(words[3])
            else:
                sys.exit(f'{path}:{number}: expected "gate <file> : why" or "allow <file> <call> <count> : why"')
    return gate, allowed


def without_comments(text):
    """The text with comments and string literals blanked, lines kept."""
    def blank(m):
        return re.sub(r'[^\n]', ' ', m.group(0))
    return re.sub(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"', blank, text, flags=re.S)


def calls(text):
    code = without_comments(text)
    for pattern in (SYSCALLS, METHODS, OPEN_FOR_WRITING, FILE_OPEN_FOR_WRITING):
        for m in pattern.finditer(code):
            yield code.count('\n', 0, m.start()) + 1, m.group(1)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    root, allow_path = sys.argv[1], sys.argv[2]
    gate, allowed = read_allowed(allow_path)
    faults = []
    for folder in FOLDERS:
        if not os.path.isdir(os.path.join(root, folder)):
            continue
        for name in sorted(os.listdir(os.path.join(root, folder))):
            shown = f'{folder}/{name}'
            path = os.path.join(root, shown)
            if not os.path.isfile(path) or not name.endswith(('.h', '.cpp')):
                continue
            if name.endswith('_test.cpp') or '_testutil' in name or folder in gate:
                continue
            with open(path, encoding='utf-8') as f:
                found = sorted(calls(f.read()))
            counts = {}
            for line, call in found:
                counts[call] = counts.get(call, 0) + 1
                if counts[call] > allowed.get((shown, call), 0):
                    faults.append(f'{shown}:{line}: {call}() writes outside the gate')
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main())
