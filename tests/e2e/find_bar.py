#!/usr/bin/env python3
"""What a screen reader reads of the find bar of the real program, through AT-SPI.

`find_bar.py found TEXT COUNT`: the find bar's list of entries found is a table whose rows hold a
name (holding TEXT, letter case aside, where it is a cn), a class and a container, COUNT rows in
all, and the status
says "COUNT entries found"; prints the first row's name and container.
`find_bar.py went NAME CONTAINER`: the window shows CONTAINER and the object list's selected row
is the entry NAME. Waits up to 30 s for the program; prints what is wrong and exits 1.
"""
import sys

import pyatspi

from atspi_common import fail, find, plain, program_frames, walk


def main_window():
    return program_frames(("Quillmere",))["Quillmere"]


def found(window, text, count):
    results = None
    for role in ("tree", "table", "tree table"):
        results = find(window, role, "Entries found")
        if results is not None:
            break
    if results is None:
        fail("no table named 'Entries found'")
    table = results.queryTable()
    if table.nRows != count:
        fail(f"{table.nRows} rows found, expected {count}")
    if table.nColumns != 3:
        fail(f"{table.nColumns} columns, expected name, class and container")
    # An entry named by its cn shows it; one named otherwise (uid=…) matched by another name.
    for r in range(table.nRows):
        name = table.getAccessibleAt(r, 0).name
        if name.lower().startswith("cn=") and text.lower() not in name.lower():
            fail(f"row {r}: {name!r} does not hold {text!r}")
    status = [acc.name for acc in walk(window)
              if acc.getRoleName() == "label" and plain(acc.name).endswith("entries found")]
    if status != [f"{count} entries found"]:
        fail(f"the status says {status!r}")
    print(table.getAccessibleAt(0, 0).name)
    print(table.getAccessibleAt(0, 2).name)


def went(window, name, container):
    field = find(window, "text", "Current Container")
    if field is None:
        fail("no field named 'Current Container'")
    shown = field.queryText().getText(0, -1)
    if shown != container:
        fail(f"the window shows {shown!r}, expected {container!r}")
    objects = find(window, "list", "Objects")
    if objects is None:
        fail("no list named Objects")
    selected = [objects.getChildAtIndex(i).name for i in range(objects.childCount)
                if objects.getChildAtIndex(i).getState().contains(pyatspi.STATE_SELECTED)]
    if len(selected) != 1 or not selected[0].endswith(": " + name):
        fail(f"the object list's selection: {selected!r}, expected the row of {name!r}")


def main():
    window = main_window()
    if len(sys.argv) == 4 and sys.argv[1] == "found":
        found(window, sys.argv[2], int(sys.argv[3]))
    elif len(sys.argv) == 4 and sys.argv[1] == "went":
        went(window, sys.argv[2], sys.argv[3])
    else:
        fail("usage: find_bar.py found TEXT COUNT | went NAME CONTAINER")


if __name__ == "__main__":
    main()
