#!/usr/bin/python3
"""Headless Chromium uploads a file through the file-manager page.

usage: browser_upload.py [--poll] [--throttle BYTES_PER_SECOND] PAGE_URL FILE SCREENSHOT PROFILE_DIR

PAGE_URL carries the credentials (user:password@host). The script opens the
folder's page, chooses FILE in the upload form, presses the upload button
and waits until the page lists the file or says why it did not store it;
it saves a screenshot and prints "listed NAME" or "notice TEXT", and
"bars" with every text the progress bar showed (with --poll also "polls"
with every address the page asked). --throttle holds the
browser's uploads to that rate (the browser's own network emulation), so
that a large upload takes a while. --poll makes the page take its path
for browsers without upload events (no FormData, a Firefox user agent):
the form posts itself while the page asks the node for the progress
(NAME.progb).
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from script_args import arguments  # noqa: E402

# Before selenium: a usage question needs no browser.
ARGS = arguments(__doc__, "browser_upload.py", counts=(4, 5), flags=("--throttle", "--poll")) if __name__ == "__main__" else None

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

# Every text the bar shows, kept in the tab's session storage: the page the
# node answers with replaces the document, not the tab.
WATCH_BAR = """
var bar = document.getElementById("bar1");
sessionStorage.setItem("bars", bar.textContent);
new MutationObserver(function () {
  sessionStorage.setItem("bars", sessionStorage.getItem("bars") + " " + bar.textContent);
}).observe(bar, {childList: true, characterData: true, subtree: true});
"""


# The page's own test for the newer path fails without FormData; the older
# one polls the node for browsers that call themselves Firefox. Every
# progress request's address is kept, as the bar's texts are.
OLDER_BROWSER = """
window.FormData = undefined;
Object.defineProperty(navigator, "userAgent", {get: function () {
  return "Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0"; }});
var open = XMLHttpRequest.prototype.open;
XMLHttpRequest.prototype.open = function (method, url) {
  sessionStorage.setItem("polls", (sessionStorage.getItem("polls") || "") + " " + url);
  return open.apply(this, arguments);
};
"""


def main():
    raw, throttle = list(ARGS), None
    poll = "--poll" in raw
    if poll:
        raw.remove("--poll")
    if raw[0] == "--throttle":
        if len(raw) != 6 or not raw[1].isdigit():
            sys.stderr.write("browser_upload.py: --throttle needs a number of bytes a second first\n" + __doc__)
            return 2
        throttle, raw = int(raw[1]), raw[2:]
    elif len(raw) != 4:
        sys.stderr.write("browser_upload.py: wrong arguments: " + " ".join(raw) + "\n" + __doc__)
        return 2
    url, path, shot, profile = raw
    name = os.path.basename(path)
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile, "--window-size=1000,700"):
        options.add_argument(flag)
    service = Service(executable_path="/usr/bin/chromedriver")
    driver = webdriver.Chrome(service=service, options=options)
    try:
        driver.set_page_load_timeout(30)
        driver.get(url)
        WebDriverWait(driver, 20).until(lambda d: d.find_elements(By.ID, "file"))
        if any(a.text == name for a in driver.find_elements(By.CSS_SELECTOR, "table a")):
            print("already listed before the upload")
            return 1
        if throttle:
            driver.execute_cdp_cmd("Network.enable", {})
            driver.execute_cdp_cmd("Network.emulateNetworkConditions", {
                "offline": False, "latency": 0, "downloadThroughput": -1, "uploadThroughput": throttle})
        driver.execute_script(WATCH_BAR)
        if poll:
            driver.execute_script(OLDER_BROWSER)
        driver.find_element(By.ID, "file").send_keys(path)
        up = driver.find_element(By.ID, "up")
        WebDriverWait(driver, 10).until(lambda d: up.value_of_css_property("visibility") == "visible")
        up.click()

        # Read in one script: the node's answer replaces the document, and
        # elements found before that would be stale by the time they are read.
        def outcome(d):
            seen = d.execute_script(
                "return [Array.from(document.querySelectorAll('p.notice'), p => p.textContent),"
                " Array.from(document.querySelectorAll('table a'), a => a.textContent)];")
            if seen[0]:
                return "notice " + " | ".join(seen[0])
            if name in seen[1]:
                return "listed " + name
            return None

        result = WebDriverWait(driver, 120).until(outcome)
        # The page's own script and style came from the node itself.
        styled = driver.execute_script(
            "return getComputedStyle(document.getElementById('head')).backgroundColor")
        print("head " + styled)
        print("bars " + (driver.execute_script("return sessionStorage.getItem('bars')") or ""))
        if poll:
            print("polls" + (driver.execute_script("return sessionStorage.getItem('polls')") or ""))
        driver.save_screenshot(shot)
        print(result)
        return 0
    finally:
        driver.quit()


if __name__ == "__main__":
    sys.exit(main())
