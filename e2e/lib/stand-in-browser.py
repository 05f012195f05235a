#!/usr/bin/env python3
"""The test desktop's web browser.

Opens an address the way a browser would for a sign-in: follows the redirects of the backend and
its provider's consent page, and hands the first address that is no longer a web address (the
program's own link) back to the desktop, which starts the program's desktop entry with it.
Each visit is appended to $QUILLORY_STAND_IN_BROWSER_LOG as scheme, host and path only.
"""
import os
import subprocess
import time
import sys
import urllib.error
import urllib.parse
import urllib.request


class KeepRedirects(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def note(line):
    log = os.environ.get("QUILLORY_STAND_IN_BROWSER_LOG")
    if log:
        with open(log, "a", encoding="utf-8") as out:
            out.write(line + "\n")


def visible_part(address):
    parts = urllib.parse.urlsplit(address)
    return f"{parts.scheme}://{parts.netloc}{parts.path}"


def main():
    address = sys.argv[1]
    opener = urllib.request.build_opener(KeepRedirects)
    for _ in range(20):
        if urllib.parse.urlsplit(address).scheme not in ("http", "https"):
            break
        note("visit " + visible_part(address))
        try:
            answer = opener.open(address, timeout=15)
            location = answer.headers.get("Location")
        except urllib.error.HTTPError as error:
            location = error.headers.get("Location")
        if not location:
            note("stopped at " + visible_part(address))
            return
        address = urllib.parse.urljoin(address, location)
    note(f"handing over {visible_part(address)} at {time.time() * 1000:.1f}")
    subprocess.run(["gio", "open", address], check=False)


if __name__ == "__main__":
    main()
