#!/usr/bin/env python3
"""What a screen reader reads of the real program, through AT-SPI as Orca reads it.

Finds the running program on the accessibility bus and checks, on the demo workstation with the
report of o=Acme open: the names of the main window's controls and what they show, the rows of
both lists, the report's tree, class table and legend, and the treemap's nested tiles, one of
which is then pressed through its action. Waits up
to 30 s for the program to appear; prints what is wrong and exits 1 on the first failure.
With --history, once the report was kept (Ctrl+K) and its chart opened (Ctrl+H): the report's
History button, and the chart's name, description and table of snapshots.
Usage: screen_reader.py [--history]
"""
import sys
import time

from atspi_common import (children, expect, fail, find, find_named, labelled_by, plain,
                          program_frames)


def main():
    frames = program_frames()
    main_window = frames["Quillmere"]
    # Top-level windows are frames, so that a screen reader says their title when they come up.
    for title in ("Quillmere", "Subtree report of o=Acme"):
        expect(f"role of {title!r}", frames[title].getRoleName(), "frame")

    # The fields: the tree box named by the tree it shows and labelled by what it is.
    trees = find(main_window, "combo box")
    if trees is None:
        fail("no combo box in the main window")
    expect("tree box name", trees.name, "ACME_CORP")
    expect("tree box label", labelled_by(trees), ["Tree"])
    for name, shown in (("Current Container", "o=Acme"), ("My User Name", "cn=Admin.ou=IT.o=Acme")):
        field = find(main_window, "text", name)
        if field is None:
            fail(f"no text field named {name!r}")
        expect(f"{name} text", field.queryText().getText(0, -1), shown)
        if not field.description:
            fail(f"{name} has no description")
    for name in ("Count Objects", "Count Objects in Subtree"):
        if find(main_window, "push button", name) is None:
            fail(f"no button named {name!r}")

    # Both lists, and their rows.
    containers = find(main_window, "list", "Containers")
    objects = find(main_window, "list", "Objects")
    if containers is None or objects is None:
        fail("the lists are not named Containers and Objects")
    expect("container rows", children(containers),
           ["[ .. ]", "ou=Archive", "ou=Engineering", "ou=Finance", "ou=Human Resources", "ou=IT",
            "ou=Sales"])
    expect("object rows", children(objects),
           ["organizationalUnit: ou=" + ou
            for ou in ("Archive", "Engineering", "Finance", "Human Resources", "IT", "Sales")])
    expect("row role", containers.getChildAtIndex(1).getRoleName(), "list item")
    if containers.getChildAtIndex(1).parent != containers:
        fail("a row's parent is not its list")

    # The report: its tree, the class table, the treemap and its legend.
    report = frames["Subtree report of o=Acme"]
    tree = find(report, "tree", "Containers of the report")
    if tree is None:
        fail("no tree named 'Containers of the report'")
    table = tree.queryTable()
    rows = {plain(table.getAccessibleAt(r, 0).name): plain(table.getAccessibleAt(r, 1).name)
            for r in range(table.nRows)}
    expect("report tree top", rows.get("o=Acme"), "4697")
    expect("report tree Archive", rows.get("ou=Archive"), "4500")
    expect("report tree Engineering", rows.get("ou=Engineering"), "61")

    classes = find(report, "table", "Classes in o=Acme")
    if classes is None:
        fail("no class table named 'Classes in o=Acme'")
    ct = classes.queryTable()
    expect("first class", [plain(ct.getAccessibleAt(0, c).name) for c in range(2)],
           ["inetOrgPerson", "4639"])

    colours = find(report, "combo box", "Colour by class")
    if colours is None:
        fail("no combo box 'Colour by class' in the report")
    expect("colour box label", labelled_by(colours), ["Treemap:"])

    legend = find(report, "list", "Legend")
    if legend is None:
        fail("no list named Legend")
    expect("legend", children(legend), ["inetOrgPerson (4639)", "device (32)"])

    treemap = find(report, "list", "Treemap")
    if treemap is None:
        fail("no list named Treemap")
    expect("treemap tiles", children(treemap), ["o=Acme: 4697 objects"])
    top = treemap.getChildAtIndex(0)
    expect("tile role", top.getRoleName(), "list item")
    below = children(top)
    if not below or below[0] != "ou=Archive: 4500 objects":
        fail(f"the top tile's tiles: {below!r}")
    if "% of the report" not in (top.description or ""):
        fail(f"the top tile's description: {top.description!r}")
    # A tile's action picks its container, as a click does: the class table then shows it.
    archive = top.getChildAtIndex(0)
    action = archive.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    press = [i for i, n in enumerate(names) if n.lower() in ("press", "click")]
    if not press:
        fail(f"the tile's actions: {names!r}")
    action.doAction(press[0])
    deadline = time.monotonic() + 10
    while find(report, "table", "Classes in ou=Archive.o=Acme") is None:
        if time.monotonic() > deadline:
            fail("pressing the tile of ou=Archive did not show its classes")
        time.sleep(0.2)

    print(f"screen reader: {containers.childCount} container rows, {objects.childCount} object rows, "
          f"{table.nRows} report rows, {len(below)} tiles below the top")


def history():
    frames = program_frames(("Subtree report of o=Acme", "History of o=Acme"))
    report = frames["Subtree report of o=Acme"]
    button = find(report, "push button", "History")
    if button is None:
        fail("no push button named History in the report")
    if not button.description:
        fail("the History button has no description")
    chart_window = frames["History of o=Acme"]
    expect("role of the chart's window", chart_window.getRoleName(), "frame")
    chart = find_named(chart_window, "Chart of the objects in the subtree of o=Acme")
    if chart is None:
        fail("no chart named 'Chart of the objects in the subtree of o=Acme'")
    if not plain(chart.description).startswith("1 snapshots of o=Acme from "):
        fail(f"the chart's description: {chart.description!r}")
    points = find(chart_window, "table", "Snapshots in the chart")
    if points is None:
        fail("no table named 'Snapshots in the chart'")
    pt = points.queryTable()
    expect("chart rows", pt.nRows, 1)
    expect("chart row", [plain(pt.getAccessibleAt(0, c).name) for c in (1, 2, 3)],
           ["4697", "complete", "1"])
    print("screen reader: the History button, the chart and its 1 snapshot")


if __name__ == "__main__":
    history() if sys.argv[1:] == ["--history"] else main()
