"""The README shows every example of docs/examples exactly as the file that the
tests build, each in a cpp code block.

    readme_examples.py README EXAMPLES_FOLDER
"""
import os
import re
import sys


def main():
    readme, folder = sys.argv[1], sys.argv[2]
    with open(readme, encoding="utf-8") as f:
        blocks = re.findall(r"^```cpp\n(.*?)^```$", f.read(), flags=re.S | re.M)
    names = sorted(n for n in os.listdir(folder) if n.endswith(".cpp"))
    missing = []
    for name in names:
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            if f.read() not in blocks:
                missing.append(name)
    for name in missing:
        print(f"{readme} does not show docs/examples/{name} as it stands")
    if not names:
        print(f"no examples in {folder}")
    if missing or not names:
        return 1
    print(f"{len(names)} examples shown as they are built")
    return 0


if __name__ == "__main__":
    sys.exit(main())
