"""The shared library exports exactly the names its public header declares.

    exported_symbols.py HEADER LIBRARY

Every function and variable the header declares must be in the library's
dynamic symbol table (a consumer could not link otherwise), and every name the
library exports must be declared there (internal helpers stay hidden). Names
are compared without parameter lists: overloads share one name.
"""
import re
import subprocess
import sys


def declared_names(header_text):
    """Names of the functions and variables declared at file scope."""
    text = re.sub(r"//[^\n]*", "", header_text)
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    text = re.sub(r"^\s*#[^\n]*", "", text, flags=re.M)
    names = set()
    depth = 0
    statement = ""
    for ch in text:
        if ch == "{":
            depth += 1
        elif ch == "}":
            depth -= 1
            statement = ""
        elif depth == 0:
            if ch == ";":
                names.update(name_of(statement))
                statement = ""
            else:
                statement += ch
    return names


def name_of(statement):
    s = " ".join(statement.split())
    s = re.sub(r"\[\[[^\]]*\]\]", "", s)
    s = re.sub(r"__attribute__\s*\(\(.*\)\)\s*$", "", s)
    if not s or s.startswith(("static_assert", "constexpr", "struct", "using", "typedef")):
        return []
    if "(" in s:
        match = re.search(r"([A-Za-z_]\w*)\s*\($", s[: s.index("(") + 1])
        return [match.group(1)] if match else []
    if s.startswith("extern "):
        return [re.findall(r"[A-Za-z_]\w*", s)[-1]]
    return []


def exported_names(library):
    out = subprocess.run(["nm", "-D", "--defined-only", "-C", library], check=True, capture_output=True,
                         text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split(maxsplit=2)
        if len(parts) < 3 or parts[1] == "A":  # the version node
            continue
        names.add(re.split(r"[(@]", parts[2])[0].strip())
    return names


def main():
    header, library = sys.argv[1], sys.argv[2]
    with open(header, encoding="utf-8") as f:
        declared = declared_names(f.read())
    exported = exported_names(library)
    if len(declared) < 100:
        print(f"only {len(declared)} declarations found in {header}: the parser is wrong")
        return 1
    missing = sorted(declared - exported)
    extra = sorted(exported - declared)
    for name in missing:
        print(f"declared in the header but not exported: {name}")
    for name in extra:
        print(f"exported but not declared in the header: {name}")
    if missing or extra:
        return 1
    print(f"{len(declared)} declared names, all exported, nothing else")
    return 0


if __name__ == "__main__":
    sys.exit(main())
