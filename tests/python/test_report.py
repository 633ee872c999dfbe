"""The run report and the expected outputs a trusted run leaves.

A 64 x 64 float32 case, z = x + y in 16 x 16 tiles, one tile per block (tests/python/kernels/
tile_add.cpp), with two kernel objects: the right one, and one whose blocks take their tile's column
from the wrong part of their index, so that only the tiles on the diagonal are written. Known
mismatch positions: every element of a tile off the diagonal.

- `qel run --save-expected` on the right kernel writes expected/ and kernel_meta/tile.expect.json,
  and `qel run` then passes; with the wrong kernel in its place, `qel run` fails against them.
  Case.save(..., expected=result) does the same from Python.
- `qel run --report` (right and wrong kernel) and Result.report (wrong kernel) pages, opened from a
  file:// URL in headless Chromium (browser.py): no console error, no network request, the heatmap
  cells read back from the DOM are exactly the known mismatch positions, the printf text is grouped
  by block, the profile's timeline has a track per block. The wrong-tile page's output section is
  saved as report-wrong-tile.png in QEL_REPORT_OUTPUT (docs/images/ keeps a copy).
- A 4096 x 4096 float32 output: the page's size and load time are printed (the test's notes); its
  heatmap is drawn in cells of 32 x 32 elements and shows the one wrong 256 x 256 block.

Environment (set by CTest): QEL_PROFILING_LIBRARY, QEL_PROGRAM (qel), QEL_TILE_KERNELS (the two
builds: right/ and wrong/), QEL_REPORT_OUTPUT (where pages and screenshots are left).
"""

import json
import os
import pathlib
import shutil
import subprocess

import numpy as np
import pytest

import browser
import case_dirs
import qel_profiling as qp

SIDE = 64
TILE = 16
# (row, column) of every element of a tile off the diagonal.
WRONG_TILE_MISMATCHES = {(r, c) for r in range(SIDE) for c in range(SIDE) if r // TILE != c // TILE}

# The cells of a heatmap, read back from the page.
HEATMAP_CELLS = """(function () {
  var svg = document.querySelector('#output-0 svg.heatmap');
  return {cellRows: +svg.dataset.cellRows, cellCols: +svg.dataset.cellCols, rows: +svg.dataset.rows,
          cols: +svg.dataset.cols,
          mismatch: Array.from(svg.querySelectorAll('rect.cell.mismatch')).map(function (r) {
            return [+r.dataset.r, +r.dataset.c]; }),
          close: svg.querySelectorAll('rect.cell.close').length,
          verdict: document.querySelector('#output-0 .verdict').dataset.verdict,
          mismatches: +document.querySelector('#output-0 td.mismatches').dataset.mismatches};
})()"""
PRINTF_BLOCKS = """Array.from(document.querySelectorAll('details.block-text')).map(function (d) {
  return [+d.dataset.block, d.querySelector('pre').textContent]; })"""


@pytest.fixture(autouse=True)
def quiet(monkeypatch):
    for key, value in case_dirs.quiet_env().items():
        if os.environ.get(key) != value:
            monkeypatch.setenv(key, value)
    for key in ("QEL_SIM_TRACE", "QEL_SIM_FAIL", "QEL_SIM_PROFILE", "QEL_SIM_CHECK"):
        monkeypatch.delenv(key, raising=False)


def kernel(which: str) -> qp.Kernel:
    return qp.Kernel.from_directory(pathlib.Path(os.environ["QEL_TILE_KERNELS"], which), "tile")


def tile_case(which: str = "right") -> qp.Case:
    x = np.arange(SIDE * SIDE, dtype=np.float32).reshape(SIDE, SIDE) / 8 + 1
    y = np.full((SIDE, SIDE), 0.5, dtype=np.float32)
    case = qp.Case("tile", kernel=kernel(which), dump_print=True, printf_to_screen=False)
    case.add_input(x)
    case.add_input(y)
    case.add_output(np.float32, (SIDE, SIDE), init=True)
    return case


def use_kernel(folder: pathlib.Path, which: str):
    """Puts the `which` build's kernel object in the case folder: a changed kernel."""
    shutil.copyfile(kernel(which).object, folder / "kernel_meta" / pathlib.Path(kernel(which).object).name)


def qel(*args, env=None):
    return subprocess.run([os.environ["QEL_PROGRAM"], *args], capture_output=True, text=True,
                          env=case_dirs.quiet_env(**(env or {})))


def output_dir() -> pathlib.Path:
    folder = pathlib.Path(os.environ.get("QEL_REPORT_OUTPUT") or pathlib.Path.cwd() / "report_pages")
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def cells(page) -> dict:
    found = page.evaluate(HEATMAP_CELLS)
    found["mismatch"] = {tuple(cell) for cell in found["mismatch"]}
    return found


def assert_clean(page):
    assert page.console_errors == []
    assert page.requests == []


@pytest.fixture
def folder(tmp_path) -> pathlib.Path:
    """The tile case saved with the right kernel."""
    tile_case().save(tmp_path / "case")
    return tmp_path / "case"


def test_save_expected_then_run_passes_and_a_changed_kernel_fails(folder):
    saved = qel("run", "tile", "-C", str(folder), "--save-expected", "--dtype", "float32", "--shape", "64,64")
    assert saved.returncode == 0, saved.stderr
    assert "saved kernel_meta/tile.expect.json" in saved.stdout
    written = json.loads((folder / "kernel_meta" / "tile.expect.json").read_text())
    assert written == {"outputs": [{"output": 0, "file": "expected/tile_output0.bin", "dtype": "float32",
                                    "rtol": 1e-05, "atol": 1e-08, "shape": [64, 64]}]}
    assert (folder / "expected" / "tile_output0.bin").read_bytes() == \
        (folder / "output" / "tile_output0.bin").read_bytes()

    again = qel("run", "tile", "-C", str(folder))
    assert again.returncode == 0, again.stdout + again.stderr
    assert "expect output 0 (./output/tile_output0.bin against expected/tile_output0.bin): ok" in again.stdout

    use_kernel(folder, "wrong")
    changed = qel("run", "tile", "-C", str(folder))
    assert changed.returncode == 1
    assert f"mismatches: {len(WRONG_TILE_MISMATCHES)}" in changed.stdout
    assert "first 10 mismatches:\n    [0, 16] got 0 want 3.5 diff -3.5\n" in changed.stdout


def test_save_expected_keeps_an_entry_and_takes_a_given_tolerance(folder):
    assert qel("run", "tile", "-C", str(folder), "--save-expected", "--dtype", "float32", "--shape", "64,64",
               "--quiet").returncode == 0
    retol = qel("run", "tile", "-C", str(folder), "--save-expected", "--rtol", "0.01", "--quiet")
    assert retol.returncode == 0, retol.stderr
    written = json.loads((folder / "kernel_meta" / "tile.expect.json").read_text())
    assert written["outputs"][0] == {"output": 0, "file": "expected/tile_output0.bin", "dtype": "float32",
                                     "rtol": 0.01, "shape": [64, 64]}


def test_options_of_save_expected_need_it(folder):
    refused = qel("run", "tile", "-C", str(folder), "--dtype", "float32")
    assert refused.returncode == 2
    assert "--save-expected" in refused.stderr


def test_case_save_with_a_trusted_result_writes_expectations_that_later_runs_meet(tmp_path):
    case = tile_case()
    trusted = qp.run(case)
    case.save(tmp_path / "case", expected=trusted)
    folder = tmp_path / "case"
    assert json.loads((folder / "kernel_meta" / "tile.expect.json").read_text())["outputs"] == [
        {"output": 0, "file": "expected/tile_output0.bin", "dtype": "float32", "rtol": 1e-05, "atol": 1e-08,
         "shape": [64, 64]}]
    assert qel("run", "tile", "-C", str(folder)).returncode == 0
    loaded = qp.Case.load(folder, "tile")
    assert (loaded.outputs[0].dtype, loaded.outputs[0].shape) == ("float32", (64, 64))
    use_kernel(folder, "wrong")
    assert qel("run", "tile", "-C", str(folder)).returncode == 1


def test_case_save_with_a_result_of_another_case_is_refused(tmp_path):
    case = tile_case()
    other = qp.Case("tile", kernel=kernel("right"))
    other.add_output(size=4)
    with pytest.raises(qp.QelCaseError, match="output 0 of the result holds 16384 bytes, not the 4 of the case"):
        other.save(tmp_path / "other", expected=qp.run(case))


def expect_right(folder: pathlib.Path):
    assert qel("run", "tile", "-C", str(folder), "--save-expected", "--dtype", "float32", "--shape", "64,64",
               "--quiet").returncode == 0


def test_reports_in_a_browser_show_the_wrong_tiles(folder, tmp_path):
    expect_right(folder)
    pages = output_dir()
    right = qel("run", "tile", "-C", str(folder), "--report", str(pages / "tile-right.html"))
    assert right.returncode == 0, right.stderr
    use_kernel(folder, "wrong")
    profile = tmp_path / "profile.json"
    wrong = qel("run", "tile", "-C", str(folder), "--report", str(pages / "tile-wrong.html"),
                env={"QEL_SIM_PROFILE": str(profile)})
    assert wrong.returncode == 1
    assert "MISMATCH" in wrong.stdout
    # The Python module's page of the same run, from the same generator.
    result = qp.run("tile", dir=folder)
    result.report(pages / "tile-wrong-python.html")

    with browser.Browser() as chromium:
        page = chromium.open(pages / "tile-right.html")
        assert_clean(page)
        found = cells(page)
        assert (found["verdict"], found["mismatches"], found["mismatch"], found["close"]) == ("ok", 0, set(), 0)
        assert page.evaluate("document.getElementById('verdict').dataset.verdict") == "ok"
        blocks = page.evaluate(PRINTF_BLOCKS)
        assert [b for b, _ in blocks] == list(range(16))
        assert blocks[6][1] == "block 6: tile (1, 2)\n"

        for name in ("tile-wrong.html", "tile-wrong-python.html"):
            page = chromium.open(pages / name)
            assert_clean(page)
            found = cells(page)
            assert (found["rows"], found["cols"], found["cellRows"], found["cellCols"]) == (64, 64, 1, 1)
            assert found["verdict"] == "MISMATCH"
            assert found["mismatches"] == len(WRONG_TILE_MISMATCHES)
            assert found["mismatch"] == WRONG_TILE_MISMATCHES
            assert page.evaluate(PRINTF_BLOCKS)[6][1] == "block 6: tile (1, 1)\n"

        page = chromium.open(pages / "tile-wrong.html")
        tracks = page.evaluate("Array.from(document.querySelectorAll('svg.timeline text.track'))"
                               ".map(function (t) { return t.textContent; })")
        assert tracks == ["runtime calls"] + [f"block {b}" for b in range(16)]
        assert page.evaluate("document.querySelectorAll('table.blocks tr').length") == 17
        assert page.evaluate("document.querySelector('#profile .summary').textContent").startswith("the launch: ")
        page.screenshot(pages / "report-wrong-tile.png", selector="#output-0")
        page.screenshot(pages / "report-wrong-tile-page.png")


def test_a_4096_square_output_page_stays_small_and_shows_the_wrong_block(tmp_path):
    """The notes: the page's size and the time Chromium takes to load it are printed (-s shows them)."""
    side, block = 4096, 256
    case = qp.Case("big", kernel=kernel("right"))
    case.add_input(np.zeros(4, dtype=np.float32))
    case.add_output(np.float32, (side, side))
    folder = tmp_path / "big"
    case.save(folder)
    rng = np.random.default_rng(7)
    want = rng.standard_normal((side, side), dtype=np.float32)
    # Every element a little off, within the tolerance, so that every cell is drawn: the largest page.
    got = want * np.float32(1 + 3e-7)
    got[1024:1024 + block, 2048:2048 + block] += 1  # one wrong 256 x 256 block
    (folder / "expected").mkdir()
    want.tofile(folder / "expected" / "big.bin")
    got.tofile(tmp_path / "got.bin")
    library = qp.Library()
    library.write_expect_file("big", [{"output": 0, "file": "expected/big.bin", "dtype": "float32",
                                       "shape": [side, side]}], folder)
    page_path = output_dir() / "big-4096.html"
    library.write_run_report({"case": "big", "outputs": [{"index": 0, "file": str(tmp_path / "got.bin")}]},
                             page_path, folder)
    size = page_path.stat().st_size
    with browser.Browser() as chromium:
        page = chromium.open(page_path)
        assert_clean(page)
        found = cells(page)
    print(f"\nnotes: a {side} x {side} float32 output's report is {size} bytes ({size / 2**20:.2f} MiB) and "
          f"loads in {page.load_seconds:.2f} s in headless Chromium")
    assert size < 4 * 2**20
    assert (found["cellRows"], found["cellCols"]) == (32, 32)
    assert found["mismatches"] == block * block
    assert found["mismatch"] == {(r, c) for r in range(32, 40) for c in range(64, 72)}
    assert found["close"] == 128 * 128 - 64


def test_result_keeps_the_runs_standard_error_for_its_report(tmp_path, monkeypatch, capfd):
    """The device runtime's check lines and the library's log lines of a run are the Result's
    messages and its page's, and still reach standard error."""
    meta = case_dirs.examples_dir() / "add" / "kernel_meta"
    case = qp.Case("add", kernel=qp.Kernel.from_directory(meta, "add"))
    case.add_input(np.ones(128, dtype=np.float32))
    case.add_input(np.ones(128, dtype=np.float32))
    # Two pages of output, of which the kernel writes the first: the init check says so.
    case.add_output(size=8192, init=True)
    monkeypatch.setenv("QEL_SIM_CHECK", "init")
    monkeypatch.setenv("QUORIX_GLOBAL_LOG_LEVEL", "1")
    reload_simulator = qp._library()._dll.qelSimReloadConfig
    reload_simulator()
    try:
        result = qp.run(case)
    finally:
        monkeypatch.delenv("QEL_SIM_CHECK")
        reload_simulator()
    finding = [line for line in result.messages if line.startswith("qel_sim: rtMemcpy: the copy back of output 0")]
    assert len(finding) == 1 and "which no kernel wrote (QEL_SIM_CHECK=init" in finding[0], result.messages
    assert any(line.startswith("[INFO] KPE:") for line in result.messages), result.messages
    passed_on = capfd.readouterr().err.splitlines()
    # Reading the kernel's descriptor before the run logs lines of its own; the run's come last.
    assert passed_on[-len(result.messages):] == result.messages
    page = result.report(tmp_path / "add.html").read_text(encoding="utf-8")
    assert "1 from the simulated device&#39;s checks" in page or "1 from the simulated device's checks" in page
    assert "which no kernel wrote" in page
    # A Result made by hand knows no messages, and its page says so.
    assert qp.Result("add", []).messages is None
