#!/usr/bin/env python3
"""The longest C++ functions of the tree, by lines from the opening brace to the closing one.

   python3 scripts/longest_functions.py [--product] [COUNT]

--product leaves out tests/, bench/ and fuzz/. A quick reading of braces, not a parser:
comments and string literals are blanked first, and a brace counts as a function body when
the text before it ends in a parameter list that no control keyword opens.
"""
import os
import re
import sys

CONTROL = re.compile(r"\b(if|for|while|switch|catch)\s*\(")
SIGNATURE = re.compile(
    r"([~\w:]+)\s*\((?:[^()]|\([^()]*\))*\)\s*(?:const|override|noexcept|final|mutable|->\s*[\w:<>&*\s]+|\s)*$",
    re.S)


def blank(src):
    keep_lines = lambda m: "\n" * m.group(0).count("\n")
    src = re.sub(r"//[^\n]*", "", src)
    src = re.sub(r"/\*.*?\*/", keep_lines, src, flags=re.S)
    src = re.sub(r'R"(\w*)\((.*?)\)\1"', lambda m: '""' + keep_lines(m), src, flags=re.S)
    src = re.sub(r'"(\\.|[^"\\\n])*"', '""', src)
    return re.sub(r"'(\\.|[^'\\\n])*'", "''", src)


def functions(path):
    src = blank(open(path, encoding="utf-8", errors="replace").read())
    stack, last, line = [], 0, 1
    for i, ch in enumerate(src):
        if ch == "\n":
            line += 1
        elif ch == "{":
            head = src[last:i].strip()
            m = SIGNATURE.search(head)
            tail = head.splitlines()[-1] if head else ""
            is_function = bool(m) and m.group(1) not in ("if", "for", "while", "switch", "catch", "return") \
                and not CONTROL.search(tail)
            stack.append((is_function, line, m.group(1) if m else ""))
            last = i + 1
        elif ch == "}":
            if stack:
                is_function, start, name = stack.pop()
                if is_function:
                    yield line - start + 1, name, f"{path}:{start}"
            last = i + 1
        elif ch == ";":
            last = i + 1


def main():
    args = [a for a in sys.argv[1:] if a != "--product"]
    count = int(args[0]) if args else 8
    skip = ("build", ".git") + (("tests", "bench", "fuzz") if "--product" in sys.argv else ())
    found = []
    for top, dirs, files in os.walk("."):
        dirs[:] = sorted(d for d in dirs if not (top == "." and d in skip))
        for f in files:
            if f.endswith((".cpp", ".h", ".cc", ".hpp")):
                found.extend(functions(os.path.relpath(os.path.join(top, f))))
    for lines, name, where in sorted(found, reverse=True)[:count]:
        print(f"{lines:4d}  {name}  {where}")


if __name__ == "__main__":
    main()
