"""The page of `ostrel serve` in a real headless Chromium (Debian's chromium
and chromedriver through selenium): live view, state, settings, files, a
download, clear, and a held camera and a stopped server shown."""

import json
import os
import shutil
import tempfile
import time

import pytest

from serve_support import Server, run_cli, serial

webdriver = pytest.importorskip("selenium.webdriver")
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
DRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
if not (os.path.exists(CHROMIUM) and os.path.exists(DRIVER)):
    pytest.skip("no chromium and chromedriver (tools/deps.sh --test installs them)", allow_module_level=True)

A, B, HELD, UNPLUG = serial(11), serial(12), serial(13), serial(14)
T1, T2, SHUTTER = serial(15), serial(16), serial(17)
OTHER = serial(19)


@pytest.fixture(scope="module")
def servers():
    holder = Server([HELD])  # another program that has HELD open
    assert holder.get_json(holder.camera(HELD, "files"))[0] == 200
    # UNPLUG is gone after 40 frames, as the kit sees an unplugged camera.
    server = Server([A, B, HELD, UNPLUG], env={"OSTREL_VIRTUAL_CAMERA_FAULTS": UNPLUG + ":frame:escape=8007048F@40"})
    yield server, holder
    server.stop()
    holder.stop()


@pytest.fixture(scope="module")
def downloads():
    folder = tempfile.mkdtemp(prefix="ostrel-serve-downloads-")
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(scope="module")
def browser(downloads):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    profile = tempfile.mkdtemp(prefix="ostrel-serve-chromium-")
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=1800,1100",
                 "--user-data-dir=" + profile):
        options.add_argument(flag)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium will not start as root without it
    driver = webdriver.Chrome(service=Service(executable_path=DRIVER), options=options)
    driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": downloads})
    yield driver
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)


def wait(driver, predicate, timeout=10):
    return WebDriverWait(driver, timeout, poll_frequency=0.05).until(lambda d: predicate())


def card(driver, key):
    return driver.find_element(By.CSS_SELECTOR, 'section.camera[data-key="%s"]' % key)


def test_page(servers, browser, downloads, tmp_path):
    server, holder = servers
    browser.get(server.url)
    # The ticket is exchanged for the session at the site's path.
    wait(browser, lambda: "/s/" in browser.current_url and "ticket=" not in browser.current_url)
    wait(browser, lambda: len(browser.find_elements(By.CSS_SELECTOR, "section.camera")) == 4)

    # Live view: the picture changes at least 30 times, and the rate shows.
    browser.execute_script("""
        window.changes = 0;
        const img = document.querySelector('section.camera[data-key="%s"] img.live');
        new MutationObserver(() => window.changes++).observe(img, {attributes: true, attributeFilter: ['src']});
    """ % A)
    wait(browser, lambda: browser.execute_script("return window.changes") >= 30, timeout=15)
    rate = card(browser, A).find_element(By.CSS_SELECTOR, ".rate")
    wait(browser, lambda: rate.text.endswith("frames/s") and int(rate.text.split()[0]) >= 10)
    img = card(browser, A).find_element(By.CSS_SELECTOR, "img.live")
    wait(browser, lambda: browser.execute_script("return arguments[0].naturalWidth", img) == 640)
    first = img.screenshot_as_png
    # Another frame, then another picture (a loaded machine may take a while).
    shown = browser.execute_script("return window.changes")
    wait(browser, lambda: browser.execute_script("return window.changes") > shown + 2)
    wait(browser, lambda: img.screenshot_as_png != first, timeout=5)

    # Settings and files as the program's JSON gives them.
    wait(browser, lambda: card(browser, B).get_attribute("data-loaded") == "1")
    settings = json.loads(run_cli("--key", OTHER, "settings", "--json", cameras=[OTHER]).stdout)["settings"]
    rows = card(browser, B).find_elements(By.CSS_SELECTOR, "table.settings tbody tr")
    shown = [(r.find_element(By.TAG_NAME, "td").get_attribute("textContent"),
              [o.get_attribute("textContent") for o in r.find_elements(By.TAG_NAME, "option")]) for r in rows]
    assert shown == [(s["name"] or "setting 0x%x" % s["code"], s["display"]) for s in settings]
    files = json.loads(run_cli("--key", OTHER, "files", "--json", cameras=[OTHER]).stdout)["files"]
    rows = card(browser, B).find_elements(By.CSS_SELECTOR, "table.files tbody tr")
    assert [(int(r.get_attribute("data-handle")),
             [td.get_attribute("textContent") for td in r.find_elements(By.TAG_NAME, "td")][2:4]) for r in rows] == \
        [(f["handle"], [f["name"], f["type"]]) for f in files]

    # A held camera says so.
    banner = card(browser, HELD).find_element(By.CSS_SELECTOR, ".banner")
    wait(browser, lambda: banner.is_displayed() and "Held by another program" in banner.text, timeout=3)

    # An unplugged camera says so: its frames stop and the card tells why.
    banner = card(browser, UNPLUG).find_element(By.CSS_SELECTOR, ".banner")
    wait(browser, lambda: banner.is_displayed() and banner.text.startswith("Unplugged"), timeout=10)
    assert int(card(browser, UNPLUG).get_attribute("data-frames")) == 40

    # The screenshot for the README: the page as a user sees it.
    shot = os.environ.get("OSTREL_SERVE_SCREENSHOT")
    if shot:
        browser.save_screenshot(shot)

    # A movie downloaded from the page, byte for byte what `ostrel movie` saves.
    reference = tmp_path / "ref.bin"
    run_cli("--key", OTHER, "-q", "movie", "3", "-o", str(reference), cameras=[OTHER])
    row = card(browser, A).find_element(By.CSS_SELECTOR, 'table.files tr[data-handle="3"]')
    row.find_element(By.CSS_SELECTOR, "button.download").click()
    target = os.path.join(downloads, "OST_0003.MOV")
    wait(browser, lambda: os.path.exists(target) and os.path.getsize(target) == reference.stat().st_size, timeout=20)
    assert open(target, "rb").read() == reference.read_bytes()
    assert row.get_attribute("data-downloaded") == str(reference.stat().st_size)
    assert row.find_element(By.TAG_NAME, "progress").get_attribute("value") == str(reference.stat().st_size)

    # Clear asks first: dismissed, the row stays; accepted, it goes.
    def clear_button():
        return card(browser, B).find_elements(By.CSS_SELECTOR, 'table.files tr[data-handle="6"] button.clear')
    clear_button()[0].click()
    wait(browser, lambda: _alert(browser)).dismiss()
    time.sleep(0.3)
    assert clear_button()
    clear_button()[0].click()
    alert = wait(browser, lambda: _alert(browser))
    assert "OST_0006.WAV" in alert.text
    alert.accept()
    wait(browser, lambda: not clear_button())
    status, _, doc = server.get_json(server.camera(B, "files"))
    assert 6 not in [f["handle"] for f in doc["files"]]

    # A phone-sized screen: one column, nothing wider than the screen.
    browser.set_window_size(390, 844)
    wait(browser, lambda: browser.execute_script(
        "return document.documentElement.scrollWidth <= window.innerWidth"))
    lefts = {c.location["x"] for c in browser.find_elements(By.CSS_SELECTOR, "section.camera")}
    assert len(lefts) == 1, lefts
    # Every button of every card in view without scrolling sideways, on
    # the phone, at 1280 px and in the narrow cards of four columns.
    for width in (390, 1280, 1800):
        browser.set_window_size(width, 1100)
        wait(browser, lambda: not _hidden_actions(browser), timeout=3)
    browser.set_window_size(1800, 1100)

    # The camera goes away with its server: each card shows the end at once
    # (on the stream's last message; the bound leaves room for a busy machine).
    server.stop()
    for key in (A, B):
        b = card(browser, key).find_element(By.CSS_SELECTOR, ".banner")
        wait(browser, lambda: b.is_displayed() and "Stream ended" in b.text, timeout=3)


def test_tethering(browser, downloads, tmp_path):
    """Capture, a setting, the camera's own shutter and a capture on every
    camera, as a user sees them on the page."""
    server = Server([T1, T2, SHUTTER], env={"OSTREL_VIRTUAL_CAMERA_SHUTTER": SHUTTER + ":1500",
                                            "OSTREL_VIRTUAL_CAMERA_STATE": str(tmp_path / "state")})
    try:
        browser.get(server.url)
        wait(browser, lambda: len(browser.find_elements(By.CSS_SELECTOR, "section.camera")) == 3)
        for key in (T1, T2, SHUTTER):
            wait(browser, lambda: card(browser, key).get_attribute("data-loaded") == "1")
        # Rows of the shutter's camera as they appear, and the events' times (both on this machine's clock).
        browser.execute_script("""
            window.rowsSeen = {}; window.added = {};
            const body = document.querySelector('section.camera[data-key="%s"] table.files tbody');
            new MutationObserver(() => body.querySelectorAll('tr[data-handle]').forEach(tr => {
                if (!(tr.dataset.handle in window.rowsSeen)) window.rowsSeen[tr.dataset.handle] = Date.now() / 1000;
            })).observe(body, {childList: true});
            body.querySelectorAll('tr[data-handle]').forEach(tr => window.rowsSeen[tr.dataset.handle] = 0);
            const es = new EventSource(document.location.pathname + 'api/cameras/%s/events');
            es.onmessage = ev => { const e = JSON.parse(ev.data);
                if (e.event === 'ObjectAdded') window.added[e.parameters[0]] = e.time; };
        """ % (SHUTTER, SHUTTER))

        # A capture: the new row with its thumbnail, then its download byte for byte.
        one = card(browser, T1)
        one.find_element(By.CSS_SELECTOR, "button.capture").click()
        wait(browser, lambda: one.get_attribute("data-captured"), timeout=10)
        handle = one.get_attribute("data-captured")
        # Events re-render the table: the row is looked up afresh each time.
        row = 'section.camera[data-key="%s"] table.files tr[data-handle="%s"]' % (T1, handle)
        wait(browser, lambda: browser.execute_script(
            "const i = document.querySelector(arguments[0] + ' td.thumb img'); return i && i.complete && i.naturalWidth",
            row))
        status, _, picture = server.request("GET", server.camera(T1, "files/%s/content" % handle))
        assert status == 200
        name = browser.execute_script("return document.querySelector(arguments[0] + ' td.name').textContent", row)
        browser.execute_script("document.querySelector(arguments[0] + ' button.download').click()", row)
        target = os.path.join(downloads, name)
        wait(browser, lambda: os.path.exists(target) and os.path.getsize(target) == len(picture), timeout=20)
        assert open(target, "rb").read() == picture

        # ISO set from its select: the select shows the value read back, and the state shows it.
        iso = next(r for r in one.find_elements(By.CSS_SELECTOR, "table.settings tbody tr")
                   if "ISO" in r.find_element(By.TAG_NAME, "td").get_attribute("textContent"))
        one.find_element(By.CSS_SELECTOR, ".settings-box summary").click()  # the box starts closed
        select = Select(iso.find_element(By.TAG_NAME, "select"))
        wait(browser, lambda: select.first_selected_option.get_attribute("textContent") != "")
        wanted = next(o.get_attribute("textContent") for o in select.options if not o.is_selected())
        select.select_by_visible_text(wanted)
        wait(browser, lambda: iso.get_attribute("data-value") == wanted and not iso.get_attribute("data-pending"))
        assert select.first_selected_option.get_attribute("textContent") == wanted
        # The state table is re-rendered as the camera's state comes: read in one go in the page.
        wait(browser, lambda: browser.execute_script(
            "return [...document.querySelectorAll(arguments[0] + ' .state tr')].some(r =>"
            " r.querySelector('th') && r.querySelector('th').textContent === 'sensitivity (ISO)' &&"
            " r.querySelector('td') && r.querySelector('td').textContent === arguments[1])",
            'section.camera[data-key="%s"]' % T1, wanted), timeout=5)

        # The camera's own shutter: each new file on the page within a second of its event, without a reload.
        wait(browser, lambda: len(browser.execute_script("return Object.keys(window.added)")) >= 2, timeout=10)
        wait(browser, lambda: all(h in browser.execute_script("return window.rowsSeen")
                                  for h in map(str, browser.execute_script("return Object.keys(window.added)"))))
        added = browser.execute_script("return window.added")
        seen = browser.execute_script("return window.rowsSeen")
        for h, at in added.items():
            assert seen[h] - at < 1.0, (h, seen[h] - at)

        # Capture on all three: each card names its new file.
        browser.find_element(By.ID, "capture-all").click()
        result = browser.find_element(By.ID, "capture-all-result")
        wait(browser, lambda: result.get_attribute("data-captured") == "3", timeout=20)
        assert result.text.startswith("3 of 3 captured")
        for key in (T1, T2, SHUTTER):
            assert card(browser, key).find_element(By.CSS_SELECTOR, ".tools .result").text.startswith("new: OST_")
        for width in (390, 1280):
            browser.set_window_size(width, 1100)
            wait(browser, lambda: not _hidden_actions(browser), timeout=3)
            assert browser.execute_script("return document.documentElement.scrollWidth <= window.innerWidth")
        browser.set_window_size(1800, 1100)
    finally:
        assert server.stop()[0] == 0


def _hidden_actions(browser):
    """What is out of view sideways: a table that scrolls inside its card, a
    button past its card's edge."""
    return browser.execute_script("""
      const out = [];
      document.querySelectorAll('section.camera').forEach(c => {
        const card = c.getBoundingClientRect();
        c.querySelectorAll('.scroll').forEach(s => {
          if (s.scrollWidth > s.clientWidth + 1) out.push(c.dataset.key + ': scrolls ' + s.scrollWidth + '>' + s.clientWidth);
        });
        c.querySelectorAll('button').forEach(b => {
          const r = b.getBoundingClientRect();
          if (r.width && (r.left < card.left - 0.5 || r.right > card.right + 0.5)) out.push(c.dataset.key + ': ' + b.textContent);
        });
      });
      return out;""")


def _alert(browser):
    try:
        return browser.switch_to.alert
    except Exception:
        return None
