"""Checks that a built site loads nothing from the network: no script, style sheet, picture,
frame or font that a page or a style sheet fetches from another host (links to follow are
fine). .ci/run runs it on the site it builds:

    python docs/check_offline.py docs/_build/html
"""

from __future__ import annotations

import re
import sys
from html.parser import HTMLParser
from pathlib import Path

# What a browser fetches by itself, by tag and attribute. A <link> loads unless it only
# names a page (rel canonical, next, prev...).
LOADING_ATTRIBUTES = {
    "script": ("src",),
    "img": ("src", "srcset"),
    "iframe": ("src",),
    "source": ("src", "srcset"),
    "audio": ("src",),
    "video": ("src", "poster"),
    "embed": ("src",),
    "object": ("data",),
    "link": ("href",),
}
LOADING_LINKS = {"stylesheet", "preload", "modulepreload", "icon", "prefetch", "manifest"}
REMOTE = re.compile(r"^\s*(https?:)?//", re.IGNORECASE)
CSS_URL = re.compile(r"""(?:url\(\s*|@import\s+)['"]?((?:https?:)?//[^'")\s]+)""", re.IGNORECASE)


class _Loads(HTMLParser):
    def __init__(self) -> None:
        super().__init__()
        self.found: list[str] = []
        self._in_style = False

    def handle_starttag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        values = {name: value or "" for name, value in attrs}
        self._in_style = tag == "style"
        if tag == "link" and not LOADING_LINKS & set(values.get("rel", "").lower().split()):
            return
        for name in LOADING_ATTRIBUTES.get(tag, ()):
            # A srcset lists "url size" pairs separated by commas.
            value = values.get(name, "")
            for candidate in value.split(",") if name == "srcset" else [value]:
                if REMOTE.match(candidate):
                    self.found.append(f"<{tag} {name}={candidate.strip()}>")
        self.found += [f"<{tag} style> {url}" for url in CSS_URL.findall(values.get("style", ""))]

    def handle_endtag(self, tag: str) -> None:
        if tag == "style":
            self._in_style = False

    def handle_data(self, data: str) -> None:
        if self._in_style:
            self.found += [f"<style> {url}" for url in CSS_URL.findall(data)]


def remote_loads(text: str, suffix: str = ".html") -> list[str]:
    """What a page (``.html``) or a style sheet (``.css``) would fetch from another host."""
    if suffix == ".css":
        return [f"url {url}" for url in CSS_URL.findall(text)]
    parser = _Loads()
    parser.feed(text)
    return parser.found


def main() -> None:
    site = Path(sys.argv[1])
    problems = [
        f"{path.relative_to(site)}: {load}"
        for path in sorted(site.rglob("*"))
        if path.suffix in (".html", ".css") and not path.is_relative_to(site / "_sources")
        for load in remote_loads(path.read_text(encoding="utf-8", errors="replace"), path.suffix)
    ]
    if problems:
        sys.exit("pages that load from the network:\n" + "\n".join(problems))
    print(f"{site}: nothing loads from the network")


if __name__ == "__main__":
    main()
