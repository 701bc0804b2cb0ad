#!/usr/bin/env python3
"""Fails when a user-facing text of the program names a facility of another operating system.

    linux_names.py <source root>    checks ui/src, core, desktop and bridge
    linux_names.py --self-test      checks the checker on planted texts

User-facing texts are the string literals of the C++ sources, and the string literals, template
literals and element text of the page's sources; comments and identifiers are not texts.
"""
import re
import sys
from pathlib import Path

FORBIDDEN = re.compile(r"\b(windows|credential manager|registry|taskbar)\b", re.IGNORECASE)
# A stored configuration key, kept as it is written in existing files.
EXCEPTED = ("showWhenStartedWithWindows",)
FOLDERS = ("ui/src", "core", "desktop", "bridge")
CPP = {".cpp", ".h", ".hpp", ".cc"}
PAGE = {".js", ".jsx", ".mjs", ".ts", ".tsx", ".html"}


def cpp_literals(text):
    """The string literals of C++ source, comments skipped (raw strings included)."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            i = text.find("\n", i)
            i = n if i < 0 else i
        elif text.startswith("/*", i):
            i = text.find("*/", i + 2)
            i = n if i < 0 else i + 2
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")
                                                        or text[i - 1] in "u8UL"):
            open_paren = text.find("(", i + 2)
            delimiter = text[i + 2:open_paren]
            end = text.find(")" + delimiter + '"', open_paren)
            end = n if end < 0 else end
            out.append(text[open_paren + 1:end])
            i = end + len(delimiter) + 2
        elif c == '"':
            j = i + 1
            while j < n and text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            out.append(text[i + 1:j])
            i = j + 1
        elif c == "'":
            j = i + 1
            while j < n and text[j] != "'":
                j += 2 if text[j] == "\\" else 1
            i = j + 1
        else:
            i += 1
    return out


def page_texts(text):
    """String and template literals of the page's code, and the text between its elements."""
    out, code, i, n = [], [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i) and (i == 0 or text[i - 1] != ":"):
            i = text.find("\n", i)
            i = n if i < 0 else i
        elif text.startswith("/*", i) or text.startswith("{/*", i):
            i = text.find("*/", i + 2)
            i = n if i < 0 else i + 2
        elif text.startswith("<!--", i):
            i = text.find("-->", i)
            i = n if i < 0 else i + 3
        elif c in "\"'`":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(text[i + 1:j])
            code.append(" ")
            i = j + 1
        else:
            code.append(c)
            i += 1
    out.extend(re.findall(r">([^<>{}]+)<", "".join(code)))
    return out


def offences(name, text):
    texts = cpp_literals(text) if Path(name).suffix in CPP else page_texts(text)
    found = []
    for literal in texts:
        for key in EXCEPTED:
            literal = literal.replace(key, "")
        for match in FORBIDDEN.finditer(literal):
            found.append(f"{name}: \"{match.group(0)}\" in {literal.strip()[:120]!r}")
    return found


def check_tree(root):
    found = []
    for folder in FOLDERS:
        for path in sorted((root / folder).rglob("*")):
            if "node_modules" in path.parts or not path.is_file():
                continue
            if path.suffix in CPP or path.suffix in PAGE:
                found += offences(str(path.relative_to(root)), path.read_text(encoding="utf-8", errors="replace"))
    return found


SELF_TEST = [
    # (file name, source, offending words found)
    ("a.cpp", 'fail("Credential Manager read failed (2)");', ["Credential Manager"]),
    ("a.cpp", 'auto t = R"x(Pin it to the taskbar)x";', ["taskbar"]),
    ("a.cpp", '// Windows keeps this in the registry\nint x = 0;', []),
    ("a.cpp", '/* Windows */ o->if_contains("showWhenStartedWithWindows");', []),
    ("a.cpp", 'webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);', []),
    ("a.cpp", 'text("Start with Windows");', ["Windows"]),
    ("a.jsx", "const label = 'Saved in the registry';", ["registry"]),
    ("a.jsx", "return <p class=\"x\">Show in the taskbar</p>;", ["taskbar"]),
    ("a.jsx", "const t = `Open ${n} windows`; // Windows\n", ["windows"]),
    ("a.jsx", "{/* Windows only */}<span>{count}</span>", []),
    ("a.js", "settings.showWhenStartedWithWindows = true;", []),
]


def self_test():
    failures = 0
    for name, source, expected in SELF_TEST:
        got = [re.search(r'"([^"]+)" in', line).group(1) for line in offences(name, source)]
        if got != expected:
            failures += 1
            print(f"self-test: {source!r}: expected {expected}, got {got}")
    return failures


def main():
    if sys.argv[1:] == ["--self-test"]:
        return 1 if self_test() else 0
    found = check_tree(Path(sys.argv[1]))
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
