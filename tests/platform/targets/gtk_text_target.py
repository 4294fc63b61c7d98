#!/usr/bin/env python3
"""A GTK 3 text field standing in for a GTK application with the keyboard focus.

Usage: gtk_text_target.py <output file>

Shows a window with one multi-line text view, gives it the focus, prints
"ready" once the window is mapped and writes the view's whole text (UTF-8)
into the output file after every change. The test clears the text by writing
"clear" on standard input.
"""
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402


def save(path, text):
    temp = path + ".tmp"
    with open(temp, "wb") as out:
        out.write(text.encode("utf-8", "surrogatepass"))
    os.replace(temp, path)


def main():
    path = sys.argv[1]
    save(path, "")
    window = Gtk.Window(title="tessivo gtk target")
    window.set_default_size(500, 300)
    view = Gtk.TextView()
    view.set_accepts_tab(True)
    buffer = view.get_buffer()
    window.add(view)

    def changed(_buffer):
        start, end = buffer.get_bounds()
        save(path, buffer.get_text(start, end, True))

    buffer.connect("changed", changed)
    window.connect("destroy", Gtk.main_quit)

    def mapped(*_args):
        window.present()
        view.grab_focus()
        GLib.timeout_add(100, announce)

    def announce():
        print("ready", flush=True)
        return False

    def command(channel, _condition):
        line = channel.readline()
        if not line:
            Gtk.main_quit()
            return False
        if line.strip() == "clear":
            buffer.set_text("")
            save(path, "")
            print("cleared", flush=True)
        return True

    window.connect("map-event", mapped)
    channel = GLib.IOChannel.unix_new(sys.stdin.fileno())
    GLib.io_add_watch(channel, GLib.IO_IN | GLib.IO_HUP, command)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
