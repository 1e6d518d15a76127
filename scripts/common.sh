# Shell helpers shared by the scripts; sourced, not run.

# install_system_packages PACKAGE...: installs through apt whichever of the
# Debian packages are missing.
install_system_packages() {
    local missing=() package
    for package in "$@"; do
        # grep reads all of it: with pipefail, an early exit could fail the pipe.
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep "install ok installed" >/dev/null \
            || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return
    echo "${0##*/}: installing ${missing[*]}" >&2
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-upgrade "${missing[@]}" >&2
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
