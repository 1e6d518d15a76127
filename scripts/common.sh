# Shell helpers shared by the scripts; sourced, not run.

# install_system_packages PACKAGE...: installs through apt whichever of the
# Debian packages are missing, quietly (apt's output goes to a log that is
# shown only when apt fails). It upgrades nothing that is installed: when a
# missing package needs a newer version of an installed one (a -dev package
# and its library, libc6 for libc6-dev), it names them and stops, unless
# ZELTO_APT_UPGRADES=yes allows those upgrades (CI's throwaway machines).
install_system_packages() {
    local missing=() package
    for package in "$@"; do
        # grep reads all of it: with pipefail, an early exit could fail the pipe.
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep "install ok installed" >/dev/null \
            || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    local log
    log=$(mktemp "${TMPDIR:-/tmp}/zelto-apt.XXXXXX")
    if ! "${sudo[@]}" apt-get update -qq >"$log" 2>&1; then
        echo "${0##*/}: apt-get update failed:" >&2
        cat "$log" >&2
        return 1
    fi
    # "Inst name [installed version] (new version ...)" is an upgrade.
    local upgrades
    upgrades=$(LC_ALL=C apt-get install -s --no-upgrade "${missing[@]}" 2>>"$log" \
        | sed -n 's/^Inst \([^ ]*\) \[\([^]]*\)\] (\([^ ]*\).*/\1 \2 -> \3/p')
    if [ -n "$upgrades" ]; then
        if [ "${ZELTO_APT_UPGRADES:-}" != yes ]; then
            echo "${0##*/}: installing ${missing[*]} would upgrade these installed packages:" >&2
            sed 's/^/    /' <<<"$upgrades" >&2
            echo "${0##*/}: install them yourself (apt-get install ${missing[*]}), or allow it with ZELTO_APT_UPGRADES=yes" >&2
            rm -f "$log"
            return 1
        fi
        echo "${0##*/}: upgrading, as ZELTO_APT_UPGRADES allows: $(tr '\n' ';' <<<"$upgrades" | sed 's/;$//; s/;/; /g')" >&2
    fi
    echo "${0##*/}: installing ${missing[*]} (apt)" >&2
    if ! DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-upgrade "${missing[@]}" \
            >>"$log" 2>&1; then
        echo "${0##*/}: apt-get install failed; the end of its output:" >&2
        tail -n 40 "$log" >&2
        rm -f "$log"
        return 1
    fi
    rm -f "$log"
}

# The CPython versions the package supports (requires-python in pyproject.toml).
supported_pythons=(3.10 3.11 3.12 3.13)

# require_supported_python X.Y: returns if X.Y is one of them; otherwise says
# which are and ends the script (an older CPython found on the machine would
# otherwise get as far as pip's refusal, at the end of a build log).
require_supported_python() {
    local supported
    for supported in "${supported_pythons[@]}"; do
        [ "$1" = "$supported" ] && return 0
    done
    echo "${0##*/}: --python '$1' is not a supported CPython; choose one of ${supported_pythons[*]}" >&2
    exit 2
}

# find_python X.Y: prints the path of a CPython X.Y with the venv module, or
# returns 1.
find_python() {
    local version=$1 candidate
    for candidate in "python$version" \
                     "$(pyenv root 2>/dev/null)"/versions/"$version".*/bin/"python$version" \
                     "$HOME"/.pyenv/versions/"$version".*/bin/"python$version" \
                     /usr/local/bin/"python$version" /usr/bin/"python$version"; do
        if command -v "$candidate" >/dev/null 2>&1 && "$candidate" -c 'import venv' 2>/dev/null; then
            command -v "$candidate"
            return 0
        fi
    done
    return 1
}

# with_build_progress LOG COMMAND...: runs a verbose pip build, showing only
# the build tool's progress lines ("[12/40] Building CXX object ...") on
# standard error and keeping the whole output in LOG; on failure the end of
# LOG follows.
with_build_progress() {
    local log=$1; shift
    local status=0
    "$@" >"$log" 2>&1 &
    local pid=$!
    tail -n +1 -f --pid="$pid" "$log" 2>/dev/null \
        | grep --line-buffered -E '^ *\[[0-9]+/[0-9]+\] ' | sed -u 's/^ */  /' >&2 || true
    wait "$pid" || status=$?
    if [ "$status" -ne 0 ]; then
        echo "${0##*/}: the build failed; the end of $log:" >&2
        tail -n 60 "$log" >&2
    fi
    return "$status"
}

# quiet_build BUILD_DIR: builds a configured CMake tree, printing nothing but
# a build failure (the end of the build's output).
quiet_build() {
    local log="$1/build-output.log"
    mkdir -p "$1"
    if ! cmake --build "$1" -j "$(nproc)" >"$log" 2>&1; then
        echo "${0##*/}: the build in $1 failed; the end of its output:" >&2
        tail -n 60 "$log" >&2
        return 1
    fi
}

# parallel_pytest_args WORKERS ARGUMENT...: prints (one a line) the options
# that spread a pytest run over WORKERS processes ("auto": one per core),
# unless the arguments already choose how it runs or which tests by marker.
parallel_pytest_args() {
    local workers=$1 argument
    shift
    for argument in "$@"; do
        case "$argument" in -n|-n*|--numprocesses*|-p|--dist*|-m) return 0 ;; esac
    done
    printf '%s\n' -n "$workers" --dist loadgroup
}

# run_pytest WORKERS PYTEST-COMMAND... -- ARGUMENT...: the suite in two
# passes: every test not marked `serial` spread over WORKERS processes, then
# the serial ones alone (they measure the whole process or the machine: memory
# growth, timings), so that the first pass's load cannot skew them. With
# arguments that choose the processes or the markers, one pass as asked.
# Fails if a pass fails; nothing selected in one pass is no failure while the
# other ran tests.
run_pytest() {
    local workers=$1 command=() parallel=()
    shift
    while [ $# -gt 0 ] && [ "$1" != -- ]; do command+=("$1"); shift; done
    [ $# -eq 0 ] || shift
    mapfile -t parallel < <(parallel_pytest_args "$workers" "$@")
    if [ ${#parallel[@]} -eq 0 ]; then
        "${command[@]}" "$@"
        return
    fi
    local status=0 serial_status=0
    "${command[@]}" "${parallel[@]}" -m "not serial" "$@" || status=$?
    echo "${0##*/}: the tests marked serial, alone" >&2
    "${command[@]}" -p no:xdist -m serial "$@" || serial_status=$?
    local no_tests=5  # pytest's exit status when it selected nothing
    if [ "$status" -eq "$no_tests" ] && [ "$serial_status" -ne "$no_tests" ]; then status=0; fi
    if [ "$serial_status" -eq "$no_tests" ] && [ "$status" -ne "$no_tests" ]; then serial_status=0; fi
    [ "$status" -ne 0 ] && return "$status"
    return "$serial_status"
}
