"""Runs the Scilab host and the C reference host on the same job and
requires the same doubles from both.

  compare_hosts.py SCILAB SCRIPT LIBRARY DATA C_HOST

The Scilab script prints the job it passed (data and new points, 17
significant digits) and what quarveldll wrote; the C host runs that job
through the same library.  Every number of the two outputs must be the
same double, and the script's bad input must report status 7.
"""

import pathlib
import struct
import subprocess
import sys
import tempfile


def words_between(text, first, last):
    lines = text.splitlines()
    start, end = lines.index(first), lines.index(last)
    return lines[start + 1 : end]


def bits(word):
    """The bit pattern of the double a number reads as; other words as
    they are."""
    try:
        return struct.pack("<d", float(word))
    except ValueError:
        return word


def main():
    scilab, script, library, data, host = sys.argv[1:6]
    out = subprocess.run([scilab, "-nb", "-quit", "-f", script, "-args", library, data], capture_output=True,
                         text=True, timeout=300)
    if out.returncode != 0:
        sys.exit(f"scilab failed ({out.returncode}):\n{out.stdout}\n{out.stderr}")
    section = words_between(out.stdout, "job", "end")
    at = next(i for i, line in enumerate(section) if line.startswith("error "))
    job, from_scilab = section[:at], " ".join(section[at:]).split()
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "job.txt"
        path.write_text("\n".join(job) + "\n")
        from_c = subprocess.run([host, library, str(path)], check=True, capture_output=True,
                                text=True).stdout.split()
    if from_scilab[1] != "0":
        sys.exit(f"the Scilab call failed with status {from_scilab[1]}")
    if len(from_c) != len(from_scilab) or [bits(w) for w in from_c] != [bits(w) for w in from_scilab]:
        differing = [(i, c, s) for i, (c, s) in enumerate(zip(from_c, from_scilab)) if bits(c) != bits(s)]
        sys.exit(f"the hosts differ: {len(from_c)} against {len(from_scilab)} words; first differences "
                 f"(word, C, Scilab): {differing[:5]}")
    if "a NaN in y gives status 7" not in out.stdout:
        sys.exit("the Scilab host did not report status 7 for a NaN response:\n" + out.stdout)
    count = sum(isinstance(bits(w), bytes) for w in from_c)
    print(f"Scilab and C hosts agree on all {count} numbers")


if __name__ == "__main__":
    main()
