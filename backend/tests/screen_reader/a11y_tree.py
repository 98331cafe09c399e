#!/usr/bin/python3
"""What a program shows on the accessibility bus, as a screen reader reads it.

  a11y_tree.py showing PID ROLE NAME SECONDS
      waits up to SECONDS for an object of the program with that role whose
      name holds NAME to show; exit status 1, saying so, when none did
  a11y_tree.py focused PID
      prints the role and name of the program's object that has the focus,
      tab-separated (nothing when none has)
  a11y_tree.py dump PID
      prints the program's objects, indented, with role, name and states

ROLE is AT-SPI's name of the role, as Orca's debug output gives it ("push
button", "list item").
"""
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

# A page is a few hundred objects at most; deeper or wider is not the program's.
MAX_DEPTH = 40
MAX_CHILDREN = 500


def application(pid):
    desktop = Atspi.get_desktop(0)
    for index in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(index)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except GLib.Error:
            continue
    return None


def walk(node, depth=0):
    """Yields (depth, object) of node and everything under it."""
    yield depth, node
    if depth >= MAX_DEPTH:
        return
    try:
        count = min(node.get_child_count(), MAX_CHILDREN)
    except GLib.Error:
        return
    for index in range(count):
        try:
            child = node.get_child_at_index(index)
        except GLib.Error:
            continue
        if child is not None:
            yield from walk(child, depth + 1)


def describe(node):
    try:
        return node.get_role_name(), node.get_name() or ""
    except GLib.Error:
        return "", ""


def has_state(node, state):
    try:
        return node.get_state_set().contains(state)
    except GLib.Error:
        return False


def showing(pid, role, name, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        app = application(pid)
        if app is not None:
            for _, node in walk(app):
                node_role, node_name = describe(node)
                if node_role == role and name in node_name and has_state(node, Atspi.StateType.SHOWING):
                    return 0
        time.sleep(0.2)
    print(f"no {role} named \"{name}\" of process {pid} showed within {seconds} s", file=sys.stderr)
    return 1


def focused(pid):
    app = application(pid)
    if app is None:
        return 0
    # The deepest focused object: a document's focused element, not the view that holds it.
    found = None
    for depth, node in walk(app):
        if has_state(node, Atspi.StateType.FOCUSED) and (found is None or depth >= found[0]):
            found = (depth, node)
    if found is not None:
        print("\t".join(describe(found[1])))
    return 0


def dump(pid):
    app = application(pid)
    if app is None:
        print(f"process {pid} is not on the accessibility bus", file=sys.stderr)
        return 1
    for depth, node in walk(app):
        role, name = describe(node)
        try:
            states = ",".join(s.value_nick for s in node.get_state_set().get_states())
        except GLib.Error:
            states = "?"
        print(f"{'  ' * depth}{role} \"{name}\" [{states}]")
    return 0


def main(argv):
    if len(argv) == 6 and argv[1] == "showing":
        return showing(int(argv[2]), argv[3], argv[4], float(argv[5]))
    if len(argv) == 3 and argv[1] == "focused":
        return focused(int(argv[2]))
    if len(argv) == 3 and argv[1] == "dump":
        return dump(int(argv[2]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
