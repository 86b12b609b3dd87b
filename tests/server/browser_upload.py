#!/usr/bin/python3
"""Headless Chromium uploads a file through the file-manager page.

usage: browser_upload.py PAGE_URL FILE SCREENSHOT PROFILE_DIR

PAGE_URL carries the credentials (user:password@host). The script opens the
folder's page, chooses FILE in the upload form, presses the upload button
and waits until the reloaded page lists the file; it saves a screenshot
and prints "listed NAME" on success.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from script_args import arguments  # noqa: E402

# Before selenium: a usage question needs no browser.
ARGS = arguments(__doc__, "browser_upload.py", counts=(4,)) if __name__ == "__main__" else None

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402


def main():
    url, path, shot, profile = ARGS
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
        if name in driver.page_source:
            print("already listed before the upload")
            return 1
        driver.find_element(By.ID, "file").send_keys(path)
        up = driver.find_element(By.ID, "up")
        WebDriverWait(driver, 10).until(lambda d: up.value_of_css_property("visibility") == "visible")
        up.click()
        WebDriverWait(driver, 30).until(
            lambda d: any(a.text == name for a in d.find_elements(By.CSS_SELECTOR, "table a")))
        # The page's own script and style came from the node itself.
        styled = driver.execute_script(
            "return getComputedStyle(document.getElementById('head')).backgroundColor")
        print("head " + styled)
        driver.save_screenshot(shot)
        print("listed " + name)
        return 0
    finally:
        driver.quit()


if __name__ == "__main__":
    sys.exit(main())
