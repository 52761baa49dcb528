"""veskcompress.dask: read_vesk and to_vesk, locally and on a two-process cluster."""

import os
import shutil
import subprocess
import sys

import pyarrow as pa
import pyarrow.compute as pc
import pytest

import veskcompress as vc
import veskcompress.io as vio

dask = pytest.importorskip("dask")
dd = pytest.importorskip("dask.dataframe")
vdd = pytest.importorskip("veskcompress.dask")


@pytest.fixture
def data(tmp_path):
    n = 20000
    t = pa.table(
        {
            "id": pa.array(range(n), pa.int64()),
            "grp": pa.array([f"g{i % 6}" for i in range(n)]),
            "x": pa.array([(i * 7) % 1000 - 500 for i in range(n)], pa.int64()),
            "y": pa.array([i * 0.5 for i in range(n)], pa.float64()),
        }
    )
    vio.write_dataset(t, tmp_path / "ds", max_rows_per_file=2500)
    return t, tmp_path / "ds"


def test_read_vesk_projects_filters_and_prunes(data, monkeypatch):
    t, path = data
    from veskcompress.io import _dataset

    reads = []
    real = _dataset.read_fragment
    monkeypatch.setattr(_dataset, "read_fragment", lambda f, names, s: reads.append(list(names)) or real(f, names, s))
    flt = pc.field("id") < 6000
    ddf = vdd.read_vesk(path, filter=flt)
    assert ddf.npartitions == 3  # the files of ids 6000 and above are not partitions at all
    with dask.config.set(scheduler="threads"):
        got = ddf["y"].sum().compute()
    assert got == pytest.approx(sum(i * 0.5 for i in range(6000)))
    # Dask asked only for y; the filter's own column is read beside it, nothing else
    assert reads and set().union(*map(set, reads)) == {"id", "y"}
    with dask.config.set(scheduler="sync"):
        frame = vdd.read_vesk(path, columns=["grp", "x"], filter=[("x", ">", 400)]).compute()
    want = t.filter(pc.field("x") > 400).select(["grp", "x"]).to_pandas()
    assert sorted(map(tuple, frame.values.tolist())) == sorted(map(tuple, want.values.tolist()))
    with pytest.raises(KeyError, match="'nope'"):
        vdd.read_vesk(path, columns=["nope"])
    assert len(vdd.read_vesk(path, filter=pc.field("id") > 10**9).compute()) == 0


def test_to_vesk_files_and_table(data, tmp_path):
    t, path = data
    ddf = vdd.read_vesk(path)
    with dask.config.set(scheduler="threads"):
        written = vdd.to_vesk(ddf, tmp_path / "copy")
        assert len(written) == ddf.npartitions
        back = vio.dataset(tmp_path / "copy").to_table().sort_by("id")
        assert back.column("x").to_pylist() == t.column("x").to_pylist()
        vdd.to_vesk(ddf, tmp_path / "parted", partition_on=["grp"])
        assert (
            vio.dataset(tmp_path / "parted").count_rows(filter=pc.field("grp") == "g1")
            == t.filter(pc.field("grp") == "g1").num_rows
        )
        root = str(tmp_path / "t.vesktable")
        commits = vdd.to_vesk(ddf, table=root)
    assert len(commits) == ddf.npartitions
    table = vc.VeskTable(root)
    assert sorted(f.name for f in table.current_schema().fields) == ["grp", "id", "x", "y"]
    scanned = pa.concat_tables(list(table.scan())).sort_by("id")
    assert scanned.column("y").to_pylist() == t.column("y").to_pylist()


def test_to_vesk_keeps_the_types_dd_to_parquet_keeps(tmp_path):
    import pandas as pd
    import pyarrow.parquet as pq

    n = 12_000
    t = pa.table(
        {
            "user_id": pa.array(range(n), pa.int64()),
            "score": pa.array([None if i % 9 == 0 else i for i in range(n)], pa.int64()),  # nulls: floats in pandas
            "name": pa.array([None if i % 5 == 0 else f"u{i % 40}" for i in range(n)], pa.string()),
            "ok": pa.array([i % 2 == 0 for i in range(n)]),
        }
    )
    vio.write_dataset(t, tmp_path / "src", max_rows_per_file=3000)
    nullable = pd.DataFrame(
        {"n": pd.array([1, None, 3, 4], dtype="Int64"), "s": pd.array(["a", None, "c", "d"], dtype="string")}
    )
    with dask.config.set(scheduler="threads"):
        ddf = vdd.read_vesk(tmp_path / "src")
        vdd.to_vesk(ddf, tmp_path / "vesk")
        ddf.to_parquet(tmp_path / "parquet", write_index=False)
        back = vio.dataset(tmp_path / "vesk")
        # The file's own types: int64 stays int64 (dd.to_parquet's too), strings stay string.
        assert back.schema == t.schema
        parquet = pq.read_schema(next((tmp_path / "parquet").glob("*.parquet")))
        assert [f.type for f in parquet if f.name != "name"] == [f.type for f in t.schema if f.name != "name"]
        assert back.to_table().sort_by("user_id").equals(t)
        # Every file carries the same pandas metadata, without per-partition index ranges.
        metadata = {vio.read_schema(p).metadata[b"pandas"] for p in back.files}
        assert len(metadata) == 1 and b'"index_columns": []' in metadata.pop()
        # Nullable pandas types come back as themselves, as from dd.read_parquet.
        frame = dd.from_pandas(nullable, npartitions=2)
        vdd.to_vesk(frame, tmp_path / "nullable")
        frame.to_parquet(tmp_path / "nullable-parquet", write_index=False)
        got = vdd.read_vesk(tmp_path / "nullable").compute()
        want = dd.read_parquet(tmp_path / "nullable-parquet").compute()
    assert dict(got.dtypes) == dict(want.dtypes) == dict(nullable.dtypes)
    assert got.reset_index(drop=True).equals(nullable)


def _lineitem(tmp_path):
    exe = shutil.which("tpchgen-cli") or os.path.join(os.path.dirname(sys.executable), "tpchgen-cli")
    if not os.path.exists(exe):
        pytest.skip("tpchgen-cli is not installed")
    subprocess.run(
        [exe, "parquet", "-s", "0.1", "--tables=lineitem", f"--output-dir={tmp_path}"], check=True, capture_output=True
    )
    import pyarrow.parquet as pq

    t = pq.read_table(tmp_path / "lineitem.parquet")
    # string_view (as the generator writes) is read as string
    return t.cast(
        pa.schema(
            [pa.field(f.name, pa.string() if f.type == pa.string_view() else f.type, f.nullable) for f in t.schema]
        )
    )


def _q1(frame):
    g = frame.groupby(["l_returnflag", "l_linestatus"])
    return g.agg(
        sum_qty=("l_quantity", "sum"),
        sum_price=("l_extendedprice", "sum"),
        count=("l_orderkey", "count"),
        max_ship=("l_shipdate", "max"),
    )


@pytest.mark.slow
def test_lineitem_on_a_two_process_cluster(tmp_path):
    distributed = pytest.importorskip("distributed")
    lineitem = _lineitem(tmp_path)
    files = vio.write_dataset(lineitem, tmp_path / "lineitem", max_rows_per_file=-(-lineitem.num_rows // 16))
    assert len(files) == 16
    cutoff = pa.scalar(lineitem.column("l_shipdate").to_pylist()[0].replace(year=1998, month=9, day=2), pa.date32())
    flt = pc.field("l_shipdate") <= cutoff
    want = (
        lineitem.filter(flt)
        .group_by(["l_returnflag", "l_linestatus"])
        .aggregate([("l_quantity", "sum"), ("l_extendedprice", "sum"), ("l_orderkey", "count"), ("l_shipdate", "max")])
    )
    want = {
        (r["l_returnflag"], r["l_linestatus"]): (
            r["l_quantity_sum"],
            r["l_extendedprice_sum"],
            r["l_orderkey_count"],
            r["l_shipdate_max"],
        )
        for r in want.to_pylist()
    }
    with (
        distributed.LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=None,
            worker_dashboard_address=None,
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        ddf = vdd.read_vesk(tmp_path / "lineitem", filter=flt, dtype_backend="pyarrow")
        assert ddf.npartitions == 16
        result = _q1(ddf).compute()
        assert set(client.run(lambda: os.getpid()).values()) and len(client.scheduler_info()["workers"]) == 2
    got = {k: (r.sum_qty, r.sum_price, r["count"], r.max_ship) for k, r in result.iterrows()}
    assert got == want
