"""`vesk completion bash|zsh`: the scripts load in their shells and complete what the parser knows."""

import shutil
import subprocess

import pytest

from veskcompress import cli


def script(capsys, shell):
    assert cli.main(["completion", shell]) == 0
    return capsys.readouterr().out


@pytest.fixture(scope="module")
def bash_script(tmp_path_factory):
    path = tmp_path_factory.mktemp("completion") / "vesk.bash"
    parser = cli.build_parser()
    from veskcompress.cli import completion

    path.write_text(completion.bash_script(parser, "vesk"))
    return path


def complete(bash_script, line, cwd):
    """What Tab offers after `line` (its last word is the one being completed)."""
    words = line.split(" ")
    program = (
        f"source {bash_script}\n"
        f"COMP_WORDS=({' '.join(repr(w) for w in words)}); COMP_CWORD={len(words) - 1}\n"
        '_vesk; printf "%s\\n" "${COMPREPLY[@]}"\n'
    )
    r = subprocess.run(["bash", "-c", program], capture_output=True, text=True, cwd=cwd)
    assert r.returncode == 0 and r.stderr == "", r.stderr
    return sorted(w for w in r.stdout.splitlines() if w)


@pytest.mark.parametrize(
    "line, offered",
    [
        ("vesk ", ["completion", "compress", "decompress", "inspect", "schema", "table"]),
        ("vesk de", ["decompress"]),
        ("vesk --v", ["--version"]),
        ("vesk compress --pro", ["--profile", "--progress"]),
        ("vesk compress a.csv --profile ", ["archive", "balanced", "brotli", "speed"]),
        ("vesk compress a.csv --profile ar", ["archive"]),
        ("vesk decompress a.vesk - --format ar", ["arrow", "arrows"]),
        ("vesk decompress a.vesk - --format csv.", ["csv.gz", "csv.zst"]),
        ("vesk table ", ["compact", "delete", "history", "merge", "overwrite", "restore", "update", "vacuum"]),
        ("vesk table vacuum --re", ["--retention"]),
        ("vesk table compact root --selection s", ["searched", "specified"]),
        ("vesk completion ", ["bash", "zsh"]),
        ("vesk inspect d", ["data.vesk"]),  # file names where a file goes
        ("vesk inspect data.vesk --chart d", ["data.vesk"]),
        ("vesk compress --format csv d", ["data.vesk"]),  # an option's value is skipped over
    ],
)
def test_bash_completes_commands_options_and_choices(bash_script, tmp_path, line, offered):
    if shutil.which("bash") is None:
        pytest.skip("no bash")
    (tmp_path / "data.vesk").write_bytes(b"")
    assert complete(bash_script, line, tmp_path) == offered


def test_scripts_are_valid_shell(capsys, tmp_path):
    for shell in ("bash", "zsh"):
        text = script(capsys, shell)
        assert "--selection" in text and "balanced" in text and "vacuum" in text
        if shutil.which(shell) is None:
            continue
        path = tmp_path / f"vesk.{shell}"
        path.write_text(text)
        r = subprocess.run([shell, "-n", str(path)], capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
    if shutil.which("zsh"):
        # Loaded for real after compinit: the function exists and is bound to vesk.
        program = f"autoload -U compinit; compinit -u; source {tmp_path / 'vesk.zsh'}; print -r -- $_comps[vesk]"
        r = subprocess.run(["zsh", "-f", "-c", program], capture_output=True, text=True)
        assert r.returncode == 0 and r.stdout.strip() == "_vesk", r.stderr
