#!/usr/bin/env python3
"""The system-header and system-call findings of check-layers, each case a
tree of a few files with the script copied beside it: what it must report,
and what it must let stand."""

import os
import shutil
import subprocess
import sys
import tempfile

SCRIPT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-layers")

# (what the case shows, files of the tree, exceptions file, findings as
# (where, kind)), kind being "system-header", "system-call" or "exception".
CASES = [
    ("a socket header outside platform",
     {"src/a/x.cpp": "#include <sys/socket.h>\n"}, "",
     {("src/a/x.cpp:1", "system-header")}),
    ("headers of the list, spaced and in a header file",
     {"src/a/x.hpp": "#pragma once\n#  include <unistd.h>\n#include <netinet/in.h>\n#include <pthread.h>\n"}, "",
     {("src/a/x.hpp:2", "system-header"), ("src/a/x.hpp:3", "system-header"), ("src/a/x.hpp:4", "system-header")}),
    ("the C++ library's, a library's and the program's own headers",
     {"src/a/x.cpp": "#include <system_error>\n#include <csignal>\n#include <gio/gio.h>\n"
                     "#include <openssl/ssl.h>\n#include \"a/sys/stat.h\"\n"}, "",
     set()),
    ("platform and the tunnel launcher include and call the system",
     {"src/platform/x.cpp": "#include <sys/socket.h>\nint f(int s) { return ::send(s, 0, 0, 0); }\n",
      "src/tunnel_launcher/main.cpp": "#include <fcntl.h>\nint g(int s) { return ::fcntl(s, 0); }\n"}, "",
     set()),
    ("the four calls, spaced or not",
     {"src/a/x.cpp": "void f(int s) {\n    ::send(s, 0, 0, 0);\n    :: recv (s, 0, 0, 0);\n"
                     "    ::fcntl(s, 1);\n    (void)::shutdown(s, 2);\n}\n"}, "",
     {("src/a/x.cpp:2", "system-call"), ("src/a/x.cpp:3", "system-call"), ("src/a/x.cpp:4", "system-call"),
      ("src/a/x.cpp:5", "system-call")}),
    ("members and other functions of the same name",
     {"src/a/x.cpp": "void Sender::send(int m) { out.send(m); }\nvoid Shell::Impl::shutdown() {}\n"
                     "void f() { Pool<int>::recv(1); std::shutdown(); fcntl_like(2); ::sendmsg(3); }\n"}, "",
     set()),
    ("calls in comments, literals and preprocessor lines",
     {"src/a/x.cpp": "// ::send(fd)\n/* ::recv(fd) */\nconst char* a = \"::fcntl(fd)\";\n"
                     "const char* b = R\"(::shutdown(fd))\";\n#define CALL ::send(fd)\n"}, "",
     set()),
    ("an exception lets a finding stand and one that matches nothing is a finding",
     {"src/a/x.cpp": "#include <poll.h>\nvoid f(int s) { ::recv(s, 0, 0, 0); }\n"},
     "system-header src/a/x.cpp poll.h   a reason\nsystem-call src/a/x.cpp ::recv   a reason\n"
     "system-call src/a/x.cpp ::send   a reason\nsystem-header src/b/y.cpp poll.h   a reason\n",
     {("scripts/check-layers.exceptions:3", "exception"), ("scripts/check-layers.exceptions:4", "exception")}),
    ("an exception of another file or header does not cover it",
     {"src/a/x.cpp": "#include <poll.h>\n#include <unistd.h>\n"},
     "system-header src/a/x.cpp unistd.h a reason\nsystem-header src/a/y.cpp poll.h a reason\n",
     {("src/a/x.cpp:1", "system-header"), ("scripts/check-layers.exceptions:2", "exception")}),
]


def kind_of(where, message):
    if where.startswith("scripts/"):
        return "exception"
    if "a system header only platform includes" in message:
        return "system-header"
    if "a system call only platform makes" in message:
        return "system-call"
    return "other: " + message


def run_case(files, exceptions):
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "scripts"))
        shutil.copy(SCRIPT, os.path.join(root, "scripts", "check-layers"))
        with open(os.path.join(root, "scripts", "check-layers.exceptions"), "w", encoding="utf-8") as f:
            f.write(exceptions)
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([sys.executable, os.path.join(root, "scripts", "check-layers")],
                              capture_output=True, text=True, check=False)
    found = set()
    for line in done.stdout.splitlines():
        where, _, message = line.partition(": ")
        found.add((where, kind_of(where, message)))
    return done.returncode, found


def main():
    failed = 0
    for name, files, exceptions, expected in CASES:
        code, found = run_case(files, exceptions)
        if found != expected or code != (1 if expected else 0):
            failed += 1
            print(f"FAIL {name}: exit {code}, found {sorted(found)}, expected {sorted(expected)}")
    print(f"{len(CASES) - failed} of {len(CASES)} cases pass")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
