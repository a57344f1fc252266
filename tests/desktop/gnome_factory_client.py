#!/usr/bin/python3
"""Asks GNOME's thumbnail factory for thumbnails, as GNOME Files (and Nemo's copy of the
factory) does: generate_thumbnail, which runs the thumbnailer in its bubblewrap sandbox,
then save_thumbnail into $XDG_CACHE_HOME/thumbnails. One tab-separated line a file:
    picture  FILE  STORED_PNG  SECONDS  [hurried]   (request to stored picture; hurried when
                                                  the thumbnailer's PNG says the time budget
                                                  shaped it)
    none     FILE  REASON
Exit status 0 when every file got an answer.

    gnome_factory_client.py normal|large FILE...
"""
import os
import sys
import time
import urllib.parse

import gi

gi.require_version("GnomeDesktop", "3.0")
from gi.repository import Gio, GLib, GnomeDesktop  # noqa: E402


def main():
    size = {"normal": GnomeDesktop.DesktopThumbnailSize.NORMAL,
            "large": GnomeDesktop.DesktopThumbnailSize.LARGE}[sys.argv[1]]
    factory = GnomeDesktop.DesktopThumbnailFactory.new(size)
    for path in (os.path.abspath(f) for f in sys.argv[2:]):
        uri = "file://" + urllib.parse.quote(path)
        info = Gio.File.new_for_path(path).query_info("standard::content-type,time::modified",
                                                      Gio.FileQueryInfoFlags.NONE, None)
        mime = info.get_content_type()
        mtime = info.get_attribute_uint64("time::modified")
        started = time.monotonic()
        if not factory.can_thumbnail(uri, mime, mtime):
            print("none\t%s\tno thumbnailer for %s" % (path, mime))
            continue
        try:
            pixbuf = factory.generate_thumbnail(uri, mime, None)
            factory.save_thumbnail(pixbuf, uri, mtime, None)
        except GLib.Error as error:
            print("none\t%s\t%s" % (path, error.message.replace("\n", " ")))
            continue
        stored = GnomeDesktop.desktop_thumbnail_path_for_uri(uri, size)
        hurried = "\thurried" if pixbuf.get_option("tEXt::Skyvane::Hurried") == "true" else ""
        print("picture\t%s\t%s\t%.3f%s" % (path, stored, time.monotonic() - started, hurried))
    return 0


if __name__ == "__main__":
    sys.exit(main())
