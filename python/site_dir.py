"""The folder, relative to an install prefix, that this interpreter imports
packages from for that prefix: its site folder for the prefix (/usr/local:
lib/python3.X/dist-packages on Debian), its user site when the prefix is
the user base (~/.local: lib/python3.X/site-packages), else the standard
site-packages folder below the prefix (for PYTHONPATH).

    python3 site_dir.py PREFIX
"""

import os
import site
import sys
import sysconfig


def site_dir(prefix: str) -> str:
    version = f"python{sys.version_info.major}.{sys.version_info.minor}"
    standard = sysconfig.get_path("purelib", "posix_prefix", vars={"base": prefix, "platbase": prefix})
    candidates = [os.path.relpath(standard, prefix), f"lib/{version}/dist-packages", "lib/python3/dist-packages"]
    looked_in = {os.path.realpath(p) for p in sys.path if p}
    if site.ENABLE_USER_SITE:
        looked_in.add(os.path.realpath(site.getusersitepackages()))
    for relative in candidates:
        if os.path.realpath(os.path.join(prefix, relative)) in looked_in:
            return relative
    return candidates[0]


if __name__ == "__main__":
    print(site_dir(os.path.abspath(sys.argv[1])))
