"""Row-level changes of VeskTable roots (veskcompress.tables.delete, update, merge, overwrite) on
TPC-H SF0.1, each checked against the same change made with pyarrow on the whole table; their
commits beside other writers, crashes and time travel."""

import decimal
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import time

import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq
import pytest

import veskcompress as vc
from veskcompress import tables
from veskcompress.errors import TableConflictError

TPCH = ["customer", "orders", "lineitem"]
FILES = 6


@pytest.fixture(scope="session")
def tpch(request):
    """TPC-H SF0.1, generated once into pytest's cache (never committed; shared with
    test_real_tables)."""
    out = request.config.cache.mkdir("tpch-sf0.1")
    if not all((out / f"{t}.parquet").exists() for t in TPCH):
        exe = shutil.which("tpchgen-cli", path=os.path.dirname(sys.executable)) or shutil.which("tpchgen-cli")
        if exe is None:
            pytest.fail("tpchgen-cli is not installed (the test extra installs it)")
        subprocess.run([exe, "parquet", "-s", "0.1", f"--tables={','.join(TPCH)}", f"--output-dir={out}"], check=True)

    def load(name):
        table = pq.read_table(out / f"{name}.parquet")
        fields = [f.with_type(pa.string()) if pa.types.is_string_view(f.type) else f for f in table.schema]
        return table.cast(pa.schema(fields))

    return load


def make_table(root, data: pa.Table, files: int = FILES) -> str:
    """`data` as a table of `files` appends, in row order."""
    root = str(root)
    tables.overwrite(root, data.slice(0, 0))  # gives the table its schema (and commits no rows)
    t = vc.VeskTable(root)
    step = -(-data.num_rows // files)
    for start in range(0, data.num_rows, step):
        t.append(vc.compress(data.slice(start, step)))
    return root


def replace(table: pa.Table, name: str, values) -> pa.Table:
    """`table` with column `name` holding `values`, its field (type, nullability) kept."""
    i = table.schema.get_field_index(name)
    field = table.schema.field(i)
    if isinstance(values, (pa.Array, pa.ChunkedArray)):
        return table.set_column(i, field, values.cast(field.type))
    return table.set_column(i, field, pa.array(values, field.type))


def rows(root, version=None) -> pa.Table:
    return tables.snapshot(root, version=version).to_table()


def same_rows(got: pa.Table, want: pa.Table, keys: list[str]) -> None:
    order = [(k, "ascending") for k in keys]
    got = got.sort_by(order)
    want = want.select(got.column_names).sort_by(order)
    assert got.num_rows == want.num_rows
    for name in got.column_names:
        assert got.column(name).cast(want.column(name).type).equals(want.column(name)), name


@pytest.fixture(scope="module")
def orders_table(tpch, tmp_path_factory):
    """Orders in six files; each test works on its own copy."""
    orders = tpch("orders")
    root = make_table(tmp_path_factory.mktemp("orders") / "orders.vesktable", orders)
    return orders, root


@pytest.fixture
def orders(orders_table, tmp_path):
    data, master = orders_table
    root = str(tmp_path / "orders.vesktable")
    shutil.copytree(master, root)
    return data, root


# --- delete -----------------------------------------------------------------------------------


def test_delete_one_customers_orders(orders):
    data, root = orders
    before = tables.snapshot(root)
    customer = data.column("o_custkey")[1234].as_py()
    want = data.filter(pc.field("o_custkey") != customer)
    result = tables.delete(root, pc.field("o_custkey") == customer)

    assert result.rows_deleted == data.num_rows - want.num_rows > 0
    assert result.version == before.version + 1 and result.read_version == before.version
    same_rows(rows(root), want, ["o_orderkey"])
    # Rows of the files without this customer's orders were not rewritten.
    touched = {f.path for f in before.files} - {f.path for f in tables.snapshot(root).files}
    assert len(touched) == result.files_rewritten + result.files_removed
    entry = tables.history(root)[-1]
    assert entry.operation == "delete" and entry.rows_added == -result.rows_deleted
    assert entry.metadata["delete.predicate"] == f"(o_custkey == {customer})"
    assert entry.metadata["delete.rows_deleted"] == str(result.rows_deleted)
    with open(os.path.join(root, "_vesk_log", f"{result.version:08d}.json")) as f:
        assert json.load(f)["operation"] == "delete"

    # Time travel reads the version before exactly; restore undoes the delete.
    same_rows(rows(root, before.version), data, ["o_orderkey"])
    tables.restore(root, before.version)
    same_rows(rows(root), data, ["o_orderkey"])
    assert tables.history(root)[-1].operation == "restore"


def test_delete_by_clustered_key_reads_one_file_and_vacuum_reclaims_the_old_one(orders):
    data, root = orders
    before = tables.snapshot(root)
    lo, hi = data.column("o_orderkey")[30000].as_py(), data.column("o_orderkey")[30100].as_py()
    result = tables.delete(root, f"o_orderkey between {lo} and {hi}")
    assert result.rows_deleted == 101
    assert (result.files_pruned, result.files_scanned, result.files_rewritten) == (FILES - 1, 1, 1)
    same_rows(rows(root), data.filter((pc.field("o_orderkey") < lo) | (pc.field("o_orderkey") > hi)), ["o_orderkey"])
    old = ({f.path for f in before.files} - {f.path for f in tables.snapshot(root).files}).pop()
    assert tables.vacuum(root, retention=0).expired == [old]
    assert not os.path.exists(os.path.join(root, old))


@pytest.mark.parametrize(
    "flt, kept",
    [
        (pc.field("o_orderstatus") == "Z", None),  # matches nothing: nothing committed
        (pc.field("o_orderkey") > 0, 0),  # every row: the files go unread
        ([("o_shippriority", "=", 0), ("o_orderpriority", "=", "1-URGENT")], "partial"),
    ],
)
def test_delete_nothing_everything_and_list_filters(orders, flt, kept):
    data, root = orders
    before = tables.snapshot(root).version
    result = tables.delete(root, flt)
    if kept is None:
        assert result.version is None and tables.snapshot(root).version == before
        return
    if kept == 0:
        assert result.files_removed == FILES and result.files_added == 0 and rows(root).num_rows == 0
        return
    want = data.filter(~((pc.field("o_shippriority") == 0) & (pc.field("o_orderpriority") == "1-URGENT")))
    same_rows(rows(root), want, ["o_orderkey"])


# --- update -----------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def lineitem_table(tpch, tmp_path_factory):
    lineitem = tpch("lineitem")
    return lineitem, make_table(tmp_path_factory.mktemp("lineitem") / "lineitem.vesktable", lineitem)


def test_update_a_price_by_an_expression(lineitem_table, tmp_path):
    data, master = lineitem_table
    root = str(tmp_path / "l.vesktable")
    shutil.copytree(master, root)
    flt = (pc.field("l_shipmode") == "AIR") & (pc.field("l_returnflag") == "R")
    new_price = pc.round(pc.multiply(pc.field("l_extendedprice"), pa.scalar(decimal.Decimal("1.10"))), 2)
    result = tables.update(root, flt, set={"l_extendedprice": new_price, "l_comment": "repriced"})

    mask = pc.fill_null(pc.and_(pc.equal(data["l_shipmode"], "AIR"), pc.equal(data["l_returnflag"], "R")), False)
    price = data["l_extendedprice"]
    want_price = pc.round(pc.multiply(price, pa.scalar(decimal.Decimal("1.10"))), 2).cast(price.type)
    want = data.set_column(
        data.schema.get_field_index("l_extendedprice"),
        "l_extendedprice",
        pc.if_else(mask, want_price, price),
    )
    want = want.set_column(
        want.schema.get_field_index("l_comment"), "l_comment", pc.if_else(mask, "repriced", data["l_comment"])
    )
    assert result.rows_updated == pc.sum(mask).as_py() > 0 and result.rows_deleted == 0
    got = rows(root)
    assert got.schema.field("l_extendedprice").type == price.type
    same_rows(got, want, ["l_orderkey", "l_linenumber"])
    assert tables.history(root)[-1].operation == "update"


@pytest.mark.parametrize(
    "assignments, error",
    [
        ({"o_totalprice": "expensive"}, TypeError),  # text into a decimal
        ({"o_orderdate": pc.field("o_comment")}, TypeError),  # an expression of text into a date
        ({"o_shippriority": 2**40}, (TypeError, ValueError)),  # overflows int32
        ({"o_nosuch": 1}, KeyError),
    ],
)
def test_update_refuses_wrong_types_before_writing_anything(orders, assignments, error):
    _, root = orders
    files = sorted(os.listdir(os.path.join(root, "data")))
    version = tables.snapshot(root).version
    with pytest.raises(error):
        tables.update(root, pc.field("o_orderkey") < 100, set=assignments)
    assert tables.snapshot(root).version == version
    assert sorted(os.listdir(os.path.join(root, "data"))) == files


def test_update_with_a_value_that_does_not_fit_commits_nothing(orders):
    _, root = orders
    version = tables.snapshot(root).version
    files = sorted(os.listdir(os.path.join(root, "data")))
    # Whole orders keys fit int32 in SF0.1 only below 2**31; times 10**9 they overflow.
    with pytest.raises(ValueError, match="does not fit"):
        tables.update(
            root, None, set={"o_shippriority": pc.multiply_checked(pc.field("o_orderkey"), 10**9).cast(pa.int64())}
        )
    assert tables.snapshot(root).version == version
    assert sorted(os.listdir(os.path.join(root, "data"))) == files


# --- merge ------------------------------------------------------------------------------------


def changed_and_new_orders(data: pa.Table, first: int, count: int, new: int) -> pa.Table:
    """`count` orders from row `first` on with a new status and price, and `new` orders after
    the highest key."""
    changed = data.slice(first, count)
    changed = replace(changed, "o_orderstatus", ["X"] * count)
    price = changed["o_totalprice"]
    changed = replace(changed, "o_totalprice", pc.add(price, pa.scalar(decimal.Decimal("1.00"))).cast(price.type))
    top = pc.max(data["o_orderkey"]).as_py()
    fresh = data.slice(0, new)
    fresh = replace(fresh, "o_orderkey", range(top + 1, top + 1 + new))
    return pa.concat_tables([changed, fresh])


def test_merge_changed_and_new_orders(orders):
    data, root = orders
    before = tables.snapshot(root)
    source = changed_and_new_orders(data, 40000, 2000, 500)
    result = tables.merge(root, source, on="o_orderkey", when_matched_update=True, when_not_matched_insert=True)

    keys = source["o_orderkey"]
    want = pa.concat_tables([data.filter(pc.invert(pc.is_in(data["o_orderkey"], value_set=keys))), source])
    same_rows(rows(root), want, ["o_orderkey"])
    assert (result.rows_updated, result.rows_inserted, result.rows_deleted) == (2000, 500, 0)
    # Only the file(s) holding the changed orders were rewritten; the others are untouched.
    assert result.files_rewritten == 1 and result.files_pruned == FILES - 1
    unchanged = {f.path for f in before.files} & {f.path for f in tables.snapshot(root).files}
    assert len(unchanged) == FILES - 1
    entry = tables.history(root)[-1]
    assert entry.operation == "merge" and entry.rows_added == 500
    assert json.loads(entry.metadata["merge.on"]) == ["o_orderkey"]


def test_merge_from_a_reader_with_expressions_and_conditional_delete(orders):
    data, root = orders
    source = pa.table(
        {
            "o_orderkey": data["o_orderkey"].take([10, 11, 12, 13]),
            "op": ["D", "U", "D", "U"],
            "note": ["a", "b", "c", "d"],
        }
    )
    result = tables.merge(
        root,
        source.to_reader(),
        on=["o_orderkey"],
        when_matched_delete=pc.field("source.op") == "D",
        when_matched_update={"o_comment": pc.field("source.note"), "o_shippriority": 7},
    )
    assert (result.rows_deleted, result.rows_updated, result.rows_inserted) == (2, 2, 0)
    got = rows(root)
    keys = data["o_orderkey"].take([10, 11, 12, 13]).to_pylist()
    left = got.filter(pc.is_in(got["o_orderkey"], value_set=pa.array(keys))).sort_by("o_orderkey")
    assert left["o_orderkey"].to_pylist() == [keys[1], keys[3]]
    assert left["o_comment"].to_pylist() == ["b", "d"] and left["o_shippriority"].to_pylist() == [7, 7]
    assert got.num_rows == data.num_rows - 2


def test_merge_refuses_ambiguous_matches(orders):
    data, root = orders
    key = data["o_orderkey"][5].as_py()
    twice = pa.table({"o_orderkey": [key, key], "o_comment": ["x", "y"]})
    with pytest.raises(ValueError, match="several source rows"):
        tables.merge(root, twice, on="o_orderkey", when_matched_update=True)
    # A source key matching several table rows: an error unless allowed.
    by_customer = pa.table({"o_custkey": [data["o_custkey"][5].as_py()], "o_comment": ["same"]})
    version = tables.snapshot(root).version
    with pytest.raises(ValueError, match="matches .* target rows"):
        tables.merge(root, by_customer, on="o_custkey", when_matched_update=True)
    assert tables.snapshot(root).version == version
    result = tables.merge(root, by_customer, on="o_custkey", when_matched_update=True, allow_multiple_matches=True)
    assert result.rows_updated == pc.sum(pc.equal(data["o_custkey"], by_customer["o_custkey"][0])).as_py() > 1


# --- overwrite --------------------------------------------------------------------------------


def test_overwrite_a_partition(orders):
    data, root = orders
    urgent = data.filter(pc.field("o_orderpriority") == "1-URGENT")
    replacement = urgent.slice(0, 1000)
    replacement = replace(replacement, "o_comment", ["replaced"] * 1000)
    result = tables.overwrite(root, replacement, partition={"o_orderpriority": "1-URGENT"})
    want = pa.concat_tables([data.filter(pc.field("o_orderpriority") != "1-URGENT"), replacement])
    same_rows(rows(root), want, ["o_orderkey"])
    assert result.rows_deleted == urgent.num_rows and result.rows_inserted == 1000
    assert tables.history(root)[-1].operation == "overwrite"

    # Rows outside the partitions named: refused, nothing committed (and nothing left behind).
    version = tables.snapshot(root).version
    files = sorted(os.listdir(os.path.join(root, "data")))
    with pytest.raises(ValueError, match="outside the partitions"):
        tables.overwrite(root, data.slice(0, 100), partition=[{"o_orderpriority": "2-HIGH"}])
    assert tables.snapshot(root).version == version
    assert sorted(os.listdir(os.path.join(root, "data"))) == files

    # The whole table.
    tables.overwrite(root, data.slice(0, 10))
    same_rows(rows(root), data.slice(0, 10), ["o_orderkey"])


def test_overwrite_refuses_data_that_does_not_fit_the_schema(orders):
    data, root = orders
    bad = data.slice(0, 5).set_column(0, "o_orderkey", pa.array(["a", "b", "c", "d", "e"]))
    with pytest.raises(TypeError, match="o_orderkey"):
        tables.overwrite(root, bad)
    with pytest.raises(ValueError, match="not in the table's schema"):
        tables.overwrite(root, data.slice(0, 5).append_column("extra", pa.array([1] * 5)))


# --- beside other writers ---------------------------------------------------------------------


def id_table(root, files=4, rows=1000):
    t = vc.VeskTable(str(root))
    t.evolve_schema(
        vc.TableSchema([vc.SchemaField(1, "id", "int64", nullable=False), vc.SchemaField(2, "val", "int64")])
    )
    for b in range(files):
        ids = pa.array(range(b * rows, (b + 1) * rows), pa.int64())
        t.append(vc.compress(pa.table({"id": ids, "val": pa.array([0] * rows, pa.int64())})))
    return str(root)


def interrupt_at_commit(action):
    """A progress callback that runs `action` once, just before the change commits."""
    state = {"done": False}

    def progress(p):
        if p.phase == "commit" and not state["done"]:
            state["done"] = True
            action()

    return progress


def test_a_compaction_of_the_files_read_makes_the_change_start_over(tmp_path):
    root = id_table(tmp_path / "t.vesktable")

    def compact():
        assert tables.compact(root, target_rows=10**6, selection="specified").version is not None

    flt = (pc.field("id") >= 500) & (pc.field("id") < 2500)
    result = tables.delete(root, flt, progress=interrupt_at_commit(compact))
    assert result.retries == 1 and result.rows_deleted == 2000
    assert sorted(rows(root)["id"].to_pylist()) == [i for i in range(4000) if not 500 <= i < 2500]
    # The compaction's file was rewritten; the files the first attempt wrote are gone.
    assert tables.vacuum(root, retention=0, dry_run=True).orphans == []

    # Asked not to retry, the change fails cleanly: nothing committed, nothing left behind.
    root2 = id_table(tmp_path / "u.vesktable")
    version = tables.snapshot(root2).version

    def compact2():
        tables.compact(root2, target_rows=10**6, selection="specified")

    with pytest.raises(TableConflictError):
        tables.merge(
            root2,
            pa.table({"id": [5, 4005], "val": [1, 1]}),
            on="id",
            when_matched_update=True,
            when_not_matched_insert=True,
            max_retries=0,
            progress=interrupt_at_commit(compact2),
        )
    assert tables.snapshot(root2).version == version + 1  # the compaction only
    assert tables.vacuum(root2, retention=0, dry_run=True).orphans == []


def test_appends_beside_a_change_are_kept(tmp_path):
    root = id_table(tmp_path / "t.vesktable")
    extra = pa.table({"id": pa.array(range(9000, 9010), pa.int64()), "val": pa.array([0] * 10, pa.int64())})
    progress = interrupt_at_commit(lambda: vc.VeskTable(root).append(vc.compress(extra)))
    result = tables.merge(
        root,
        pa.table({"id": pa.array([1, 9001], pa.int64()), "val": pa.array([5, 5], pa.int64())}),
        on="id",
        when_matched_update=True,
        when_not_matched_insert=True,
        progress=progress,
    )
    # The append took the version first; the merge committed on top without a retry, counted
    # as made before it: key 9001 was new to the merge, so both rows are there.
    assert result.retries == 0
    got = rows(root).sort_by("id")
    assert got.num_rows == 4000 + 10 + 1
    assert got.filter(pc.field("id") == 1)["val"].to_pylist() == [5]
    assert sorted(got.filter(pc.field("id") == 9001)["val"].to_pylist()) == [0, 5]


CHILD = """
import sys
import pyarrow as pa
from veskcompress import tables
root = sys.argv[1]
src = pa.table({"id": pa.array(range(0, 8000, 7), pa.int64()), "val": pa.array([1] * len(range(0, 8000, 7)), pa.int64())})
tables.merge(root, src, on="id", when_matched_update=True, when_not_matched_insert=True, selection="specified")
"""


@pytest.mark.slow
def test_a_merge_killed_at_any_point_leaves_the_table_exact(tmp_path):
    master = id_table(tmp_path / "master.vesktable", files=8, rows=2000)
    before = rows(master).sort_by("id")
    src_ids = set(range(0, 8000, 7))
    after = {i: (1 if i in src_ids else 0) for i in range(16000)}
    after.update({i: 1 for i in src_ids})
    # Time a whole merge once, then kill copies at points spread over it.
    probe = str(tmp_path / "probe.vesktable")
    shutil.copytree(master, probe)
    start = time.monotonic()
    subprocess.run([sys.executable, "-c", CHILD, probe], check=True)
    full = time.monotonic() - start
    rng = random.Random(25)
    outcomes = set()
    for i in range(8):
        root = str(tmp_path / f"k{i}.vesktable")
        shutil.copytree(master, root)
        child = subprocess.Popen([sys.executable, "-c", CHILD, root])
        time.sleep(rng.uniform(0.3, 1.0) * full)
        child.send_signal(signal.SIGKILL)
        child.wait()
        got = rows(root).sort_by("id")
        if got.equals(before):
            outcomes.add("before")
        else:
            assert dict(zip(got["id"].to_pylist(), got["val"].to_pylist())) == after
            assert got.num_rows == len(after)
            outcomes.add("after")
        # Whatever the kill left behind is vacuum's to reclaim; the rows stay.
        tables.vacuum(root, retention=0)
        assert rows(root).sort_by("id").equals(got)
        assert all(n.endswith(".vesk") and not n.startswith(".") for n in os.listdir(os.path.join(root, "data")))
    assert outcomes  # both are fine; which one depends on the kill's moment


# --- the tool and Dask ------------------------------------------------------------------------


def vesk(*args, check=True):
    run = subprocess.run([sys.executable, "-m", "veskcompress.cli", *args], capture_output=True, text=True)
    if check:
        assert run.returncode == 0, run.stderr
    return run


def test_vesk_table_delete_update_merge_overwrite(orders, tmp_path):
    data, root = orders
    customer = data["o_custkey"][7].as_py()
    out = vesk("table", "delete", root, "--where", f"o_custkey = {customer}").stdout
    assert out.startswith(f"delete committed version {FILES + 1}: ") and "rows deleted" in out
    want = data.filter(pc.field("o_custkey") != customer)

    out = vesk(
        "table",
        "update",
        root,
        "--where",
        "o_orderstatus = 'P'",
        "--set",
        "o_totalprice=round(o_totalprice * 2, 2)",
        "--set",
        "o_clerk='nobody'",
    ).stdout
    assert "rows updated" in out
    mask = pc.equal(want["o_orderstatus"], "P")
    price = want["o_totalprice"]
    want = replace(want, "o_totalprice", pc.if_else(mask, pc.multiply(price, 2).cast(price.type), price))
    want = replace(want, "o_clerk", pc.if_else(mask, "nobody", want["o_clerk"]))
    same_rows(rows(root), want, ["o_orderkey"])

    source = changed_and_new_orders(data, 100, 50, 5)
    pq.write_table(source, tmp_path / "changes.parquet")
    out = vesk(
        "table", "merge", root, str(tmp_path / "changes.parquet"), "--on", "o_orderkey", "--update-all", "--insert-all"
    ).stdout
    assert "5 rows inserted" in out
    want = pa.concat_tables(
        [want.filter(pc.invert(pc.is_in(want["o_orderkey"], value_set=source["o_orderkey"]))), source]
    )
    same_rows(rows(root), want, ["o_orderkey"])

    low = want.filter(pc.field("o_orderpriority") == "5-LOW").slice(0, 3)
    pq.write_table(low, tmp_path / "low.parquet")
    vesk("table", "overwrite", root, str(tmp_path / "low.parquet"), "--partition", "o_orderpriority=5-LOW")
    want = pa.concat_tables([want.filter(pc.field("o_orderpriority") != "5-LOW"), low])
    same_rows(rows(root), want, ["o_orderkey"])
    assert [h.operation for h in tables.history(root)][-4:] == ["delete", "update", "merge", "overwrite"]

    bad = vesk("table", "delete", root, "--where", "o_custkey = 'x'", check=False)
    assert bad.returncode == 2 and "o_custkey" in bad.stderr


def test_dask_merge_into_a_table(tmp_path):
    dd = pytest.importorskip("dask.dataframe")
    root = id_table(tmp_path / "t.vesktable")
    import pandas as pd

    from veskcompress import dask as vdd

    changes = pd.DataFrame({"id": [3, 1500, 5000, 5001], "val": [9, 9, 9, 9]})
    result = vdd.merge_vesk(
        dd.from_pandas(changes, npartitions=2), root, on="id", when_matched_update=True, when_not_matched_insert=True
    )
    assert (result.rows_updated, result.rows_inserted) == (2, 2)
    got = dict(zip(*[rows(root)[c].to_pylist() for c in ("id", "val")]))
    assert len(got) == 4002 and got[3] == got[1500] == got[5000] == got[5001] == 9 and got[4] == 0


@pytest.mark.parametrize(
    "mask",
    [
        [False] * 6,
        [True] * 6,
        [True, True, False, False, False, True],  # runs at both ends
        [False, True, False, True, False, True],  # alternating
        [None, True, False, None, True, False],  # null counts as false
        [False] * 300 + [True, False] * 200,  # more runs than are sliced: Arrow's filter
    ],
    ids=["none", "all", "ends", "alternating", "nulls", "scattered"],
)
def test_rows_without_a_mask_keep_order_across_chunks(mask):
    from veskcompress._table_changes import _without

    n = len(mask)
    table = pa.Table.from_batches(
        [
            pa.record_batch({"i": range(a, min(a + 4, n)), "s": [f"r{k}" for k in range(a, min(a + 4, n))]})
            for a in range(0, n, 4)
        ]
    ).replace_schema_metadata({"k": "v"})
    want = table.filter(pc.invert(pc.fill_null(pa.array(mask, pa.bool_()), False)))
    got = _without(table, pa.chunked_array([pa.array(mask[:3], pa.bool_()), pa.array(mask[3:], pa.bool_())]))
    assert got.equals(want, check_metadata=True)
