"""run_many on any concurrent.futures.Executor: a case travels whole (its kernel's bytes, its
inputs, its outputs' dtypes and shapes), so its run needs no file of this machine; a batch on a
local Dask cluster with worker processes gives what the module's own pool gives."""

import concurrent.futures
import os
import pickle
import shutil
import time

import numpy as np
import pytest

import case_dirs
import qel_profiling as qp
from qel_profiling import batch

ADD_META = case_dirs.examples_dir() / "add" / "kernel_meta"


@pytest.fixture(autouse=True)
def quiet(monkeypatch):
    for key, value in case_dirs.quiet_env().items():
        if os.environ.get(key) != value:
            monkeypatch.setenv(key, value)
    for key in ("QEL_SIM_TRACE", "QEL_SIM_FAIL"):
        monkeypatch.delenv(key, raising=False)


def add_case(value: float, meta=ADD_META) -> qp.Case:
    case = qp.Case("add", kernel=qp.Kernel.from_directory(meta, "add"), dump_print=True)
    case.add_input(np.arange(128, dtype=np.float32) * value).add_input(np.ones(128, dtype=np.float32))
    return case.add_output((8, 16), np.float32, init=True, name="z")


def test_a_whole_case_runs_after_its_kernel_files_are_gone(tmp_path):
    meta = tmp_path / "kernel_meta"
    shutil.copytree(ADD_META, meta)
    job = batch._Job(0, "add", add_case(2.0, meta), None, {"timeout": None})
    sent = pickle.dumps(batch._whole_job(job))
    assert (meta / "add.o").read_bytes() in sent
    shutil.rmtree(meta)
    result = batch._run_whole(pickle.loads(sent))
    np.testing.assert_array_equal(result["z"].ravel(), np.arange(128, dtype=np.float32) * 2 + 1)
    assert result["z"].shape == (8, 16) and result.printf


def test_any_executor_runs_the_batch_in_order_with_failures_in_place():
    cases = [add_case(1.0), qp.Case("add", kernel=qp.Kernel(str(ADD_META / "add.json"), str(ADD_META / "add.o"))),
             add_case(3.0)]
    cases[1].add_input(np.ones(128, dtype=np.float32)).add_output(size=512)  # one input short
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as executor:
        results = qp.run_many(cases, executor=executor, return_exceptions=True)
    assert [type(r) for r in results] == [qp.Result, qp.QelRunError, qp.Result]
    assert (results[1].case_index, results[1].status_name) == (1, "BAD_LAUNCH")
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as executor:
        with pytest.raises(qp.QelRunError, match=r"^case 1 \(add\): kernel 'add' takes 4 parameters"):
            qp.run_many(cases, executor=executor)


def test_a_case_by_name_writes_its_result_files_here_after_running_elsewhere():
    case = case_dirs.CaseCopy("add")
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=1) as executor:
            [result] = qp.run_many([("add", case.root)], executor=executor)
        assert result.output_files == [str(case.path("output/z.bin"))]
        assert case.path("output/z.bin").read_bytes() == case.expected_outputs()["output/z.bin"]
        assert case.path(case.printf_file()).read_text() == case.expected_printf()
    finally:
        case.close()


@pytest.mark.parametrize("kwargs, message", [
    (dict(executor=object()), "executor is a concurrent.futures.Executor"),
    (dict(executor=concurrent.futures.ThreadPoolExecutor(1), processes=2), "processes or an executor, not both"),
])
def test_run_many_refuses_what_is_no_executor(kwargs, message):
    with pytest.raises(qp.QelCaseError, match=message):
        qp.run_many([add_case(1.0)], **kwargs)


def test_a_batch_of_100_on_a_local_dask_cluster_gives_what_the_pool_gives(capsys):
    from distributed import Client, LocalCluster

    cases = [add_case(float(i)) for i in range(100)]
    start = time.monotonic()
    pool = qp.run_many(cases, processes=2)
    pool_seconds = time.monotonic() - start
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        start = time.monotonic()
        on_dask = qp.run_many(cases, executor=client.get_executor())
        dask_seconds = time.monotonic() - start
    assert [r.raw for r in on_dask] == [r.raw for r in pool]
    assert [r.printf for r in on_dask] == [r.printf for r in pool]
    assert all(r["z"].shape == (8, 16) and r["z"].dtype == np.float32 for r in on_dask)
    np.testing.assert_array_equal(on_dask[99]["z"].ravel(), np.arange(128, dtype=np.float32) * 99 + 1)
    with capsys.disabled():
        print(f"\n100 cases: the pool of 2 workers {pool_seconds:.2f} s, a local Dask cluster of 2 worker "
              f"processes {dask_seconds:.2f} s")
