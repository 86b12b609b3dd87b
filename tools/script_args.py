#!/usr/bin/python3
"""The arguments of our Python scripts, checked before a script does
anything: --help or -h prints the script's usage (its docstring) on
stdout and ends with status 0; an unknown option or a wrong number of
arguments ends with what is wrong and the usage on stderr, status 2.

    sys.path.insert(0, PATH_OF_TOOLS)
    from script_args import arguments
    args = arguments(__doc__, "name.py", counts=(1,), flags=("--verbose",))

Run by itself it only says this."""
import sys


def arguments(doc, name, counts, flags=()):
    """sys.argv[1:], when as many as counts allows are not flags and every
    option is one of flags; else the script ends as described above."""
    args = sys.argv[1:]
    if args and args[0] in ("-h", "--help"):
        print(doc.strip())
        sys.exit(0)
    unknown = [a for a in args if a.startswith("-") and a not in flags]
    plain = [a for a in args if a not in flags]
    if unknown or len(plain) not in counts:
        what = f"unknown option {unknown[0]}" if unknown else "wrong arguments: " + (" ".join(args) or "none")
        sys.stderr.write(f"{name}: {what}\n{doc.strip()}\n")
        sys.exit(2)
    return args


if __name__ == "__main__":
    arguments(__doc__, "script_args.py", counts=())
