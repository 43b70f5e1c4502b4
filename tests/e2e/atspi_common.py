"""What the end-to-end tests' AT-SPI readers share: the program's objects found on the
accessibility bus as a screen reader finds them, and a failure said and ended on.
"""
import re
import sys
import time

import pyatspi


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def plain(text):
    """Numbers without their group separators, whatever the locale."""
    return re.sub(r"(?<=\d)[,.\u00a0\u202f'](?=\d{3}\b)", "", text or "")


def walk(acc, depth=0):
    yield acc
    if depth > 40:
        return
    for i in range(acc.childCount):
        child = acc.getChildAtIndex(i)
        if child is not None:
            yield from walk(child, depth + 1)


def find(root, role, name=None):
    for acc in walk(root):
        try:
            if acc.getRoleName() == role and (name is None or plain(acc.name) == name):
                return acc
        except Exception:  # an object gone meanwhile
            continue
    return None


def children(acc):
    return [plain(acc.getChildAtIndex(i).name) for i in range(acc.childCount)]


def labelled_by(acc):
    return [rel.getTarget(i).name for rel in acc.getRelationSet()
            if rel.getRelationType() == pyatspi.RELATION_LABELLED_BY
            for i in range(rel.getNTargets())]


def expect(what, got, want):
    if got != want:
        fail(f"{what}: {got!r}, expected {want!r}")


def find_named(root, name):
    """The first object of that name, whatever its role."""
    for acc in walk(root):
        try:
            if acc.name == name:
                return acc
        except Exception:  # an object gone meanwhile
            continue
    return None


def program_frames(wanted=("Quillmere", "Subtree report of o=Acme")):
    """The program's frames by title, waited for."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        frames = {}
        for app in desktop:
            if app is None:
                continue
            for i in range(app.childCount):
                frame = app.getChildAtIndex(i)
                if frame is not None:
                    frames[frame.name] = frame
        if all(title in frames for title in wanted):
            return frames
        time.sleep(0.2)
    fail("the program's windows did not appear on the accessibility bus: "
         f"{sorted(frames) if 'frames' in locals() else []}")
