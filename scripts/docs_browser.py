"""Open the built documentation in headless Chromium and check that it renders.

Serves docs/_build/html on a loopback port for the length of the check, then
has the browser load the index and one gallery page inside a probe page of
the same origin, which reports each page's title and, for every image, whether
it decoded (complete with a nonzero natural width). Fails on a page that does
not load, a page without its figures, a broken image, any request the server
answers with an error (a missing page, image, style sheet or script), or a
local link in the site to a file that does not exist. Takes a screenshot of
both pages into docs/_build/screenshots/.

Run:  python scripts/docs_browser.py [docs/_build/html]
"""

from __future__ import annotations

import functools
import html.parser
import http.server
import json
import re
import shutil
import subprocess
import sys
import tempfile
import threading
from pathlib import Path
from urllib.parse import unquote, urlsplit

PAGES = {"index.html": 1, "auto_examples/plot_strip_accuracy.html": 2}   # page: figures it must show
PROBE = "/__probe__.html"
TIMEOUT = 90  # s, per browser run


def probe_page(pages: list[str]) -> bytes:
    return ("""<!doctype html><html><body><pre id="out">pending</pre><script>
const pages = %s, results = [];
function next(i) {
  if (i >= pages.length) { document.getElementById("out").textContent = "RESULT " + JSON.stringify(results); return; }
  const f = document.createElement("iframe");
  f.style.width = "1280px"; f.style.height = "4000px";
  f.onload = () => setTimeout(() => {
    const d = f.contentDocument;
    const imgs = [...d.images].filter(im => !im.src.startsWith("data:")).map(
      im => ({src: im.getAttribute("src"), ok: im.complete && im.naturalWidth > 0}));
    results.push({page: pages[i], title: d.title, h1: (d.querySelector("h1") || {}).textContent || "", imgs: imgs});
    f.remove(); next(i + 1);
  }, 1000);
  f.src = "/" + pages[i];
  document.body.appendChild(f);
}
next(0);
</script></body></html>""" % json.dumps(pages)).encode()


class Handler(http.server.SimpleHTTPRequestHandler):
    errors: list[str] = []

    def do_GET(self):  # noqa: N802 (http.server's naming)
        if self.path == PROBE:
            body = probe_page(list(PAGES))
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        super().do_GET()

    def log_request(self, code="-", size="-"):
        if str(code).isdigit() and int(code) >= 400 and not self.path.endswith("favicon.ico"):
            Handler.errors.append(f"{code} {self.path}")

    def log_message(self, *args):
        pass


class Links(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.targets: list[str] = []

    def handle_starttag(self, tag, attrs):
        for name, value in attrs:
            if name in ("href", "src") and value:
                self.targets.append(value)


def broken_links(root: Path) -> list[str]:
    broken = []
    for page in root.rglob("*.html"):
        parser = Links()
        parser.feed(page.read_text(errors="replace"))
        for target in parser.targets:
            parts = urlsplit(target)
            if parts.scheme or parts.netloc or not parts.path or target.startswith(("#", "mailto:", "data:")):
                continue
            if not (page.parent / unquote(parts.path)).resolve().exists():
                broken.append(f"{page.relative_to(root)} -> {target}")
    return broken


def chromium() -> str:
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    sys.exit("docs_browser: no Chromium found (apt-get install chromium)")


def run_browser(args: list[str], profile: str) -> str:
    cmd = [chromium(), "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
           "--disable-extensions", "--disable-background-networking", f"--user-data-dir={profile}", *args]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=TIMEOUT, check=True).stdout


def main(argv: list[str]) -> None:
    root = Path(argv[0] if argv else "docs/_build/html").resolve()
    if not (root / "index.html").exists():
        sys.exit(f"docs_browser: {root}/index.html does not exist: run make docs first")
    failures = [f"broken link {b}" for b in broken_links(root)]

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                             functools.partial(Handler, directory=str(root)))
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    shots = root.parent / "screenshots"
    shots.mkdir(exist_ok=True)
    try:
        with tempfile.TemporaryDirectory() as profile:
            dom = run_browser(["--virtual-time-budget=30000", "--dump-dom", base + PROBE], profile)
            found = re.search(r"RESULT (\[.*?\])</pre>", dom, re.S)
            if not found:
                failures.append("the probe page never finished loading the pages")
                results = []
            else:
                results = json.loads(html.unescape(found.group(1)))
            for page in PAGES:
                name = page.replace("/", "_").removesuffix(".html") + ".png"
                run_browser([f"--screenshot={shots / name}", "--window-size=1280,1400",
                             "--hide-scrollbars", base + "/" + page], profile)
    finally:
        server.shutdown()
        server.server_close()
        thread.join(timeout=5)

    for result in results:
        page, imgs = result["page"], result["imgs"]
        if not result["title"] or "404" in result["title"] or not result["h1"].strip():
            failures.append(f"{page}: no title or heading ({result['title']!r})")
        shown = [im for im in imgs if im["ok"]]
        failures += [f"{page}: broken image {im['src']}" for im in imgs if not im["ok"]]
        if len(shown) < PAGES[page]:
            failures.append(f"{page}: {len(shown)} figures shown, expected at least {PAGES[page]}")
        print(f"docs_browser: {page}: '{result['h1'].strip()}', {len(shown)} of {len(imgs)} images shown")
    if len(results) != len(PAGES):
        failures.append(f"the browser reported {len(results)} of {len(PAGES)} pages")
    failures += [f"server answered {e}" for e in Handler.errors]
    if failures:
        sys.exit("docs_browser: " + "\n  ".join(["failed:"] + failures))
    print(f"docs_browser: pages render with their figures; screenshots in {shots}")


if __name__ == "__main__":
    main(sys.argv[1:])
