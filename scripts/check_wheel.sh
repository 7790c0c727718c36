#!/usr/bin/env bash
# Checks that the wheel scripts/build.sh made is portable: auditwheel finds no library outside
# the manylinux policy, the module resolves every library it needs from the wheel itself or
# from the policy's system libraries (none from the -dev packages the build linked), and a
# fresh virtual environment installs it, imports it and runs a query with LD_LIBRARY_PATH unset.
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH="$PWD/.venv/bin:$PATH"
[ -n "$(ls build/wheelhouse/jolvan-*.whl 2>/dev/null)" ] || ./scripts/build.sh
wheel=$(realpath build/wheelhouse/jolvan-*.whl)
fail() { echo "check_wheel: $*" >&2; exit 1; }

case "$wheel" in
  *-cp310-abi3-manylinux_*_x86_64.whl) ;;
  *) fail "not an abi3 manylinux wheel: $wheel" ;;
esac
show=$(auditwheel show "$wheel")
grep -q 'consistent with.*following platform tag: "manylinux_' <<<"$(tr '\n' ' ' <<<"$show")" \
  || fail "auditwheel show: $show"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# An environment holding nothing but the wheel (.venv's pip installs into it).
python3 -m venv --without-pip "$scratch/venv"
python -m pip --python "$scratch/venv/bin/python" install --quiet --no-index --no-deps "$wheel"
module=$(ls "$scratch"/venv/lib/python3*/site-packages/jolvan/jolvan*.so)

# Every library the module loads: the wheel's own copies (jolvan.libs) or the C and C++
# run-times every manylinux system has.
env -u LD_LIBRARY_PATH ldd "$module" | tee "$scratch/ldd.txt"
if grep -E 'not found' "$scratch/ldd.txt"; then fail "unresolved libraries"; fi
outside=$(grep '=>' "$scratch/ldd.txt" | grep -v '/jolvan\.libs/' \
  | grep -vE '^\s*(libc|libm|libstdc\+\+|libgcc_s|libpthread|libdl|librt|ld-linux[-a-z0-9_]*)\.so' || true)
[ -z "$outside" ] || fail "libraries taken from the system instead of the wheel: $outside"

cd "$scratch"
env -u LD_LIBRARY_PATH "$scratch/venv/bin/python" - <<'PY'
import jolvan

query = jolvan.Query(b'{"a": 1, "b": "x"}\n{"a": 2.5, "b": "x"}\n', {"a": "sum", "b": "count_unique"})
assert query.result(0, "a").sum() == 3.5
assert query.result(0, "b").count_unique() == 1
print("check_wheel: jolvan", jolvan.__version__, "from", jolvan.__file__, "ran a query")
PY
