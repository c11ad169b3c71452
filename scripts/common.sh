# Shared by the scripts in this folder: sourced, not run.

# need_packages PACKAGE...: installs the Debian packages that are missing, as
# root with apt-get; as another user, names them and fails.
need_packages() {
    local missing=() package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing Debian packages: ${missing[*]}" >&2
        echo "Install them with: sudo apt-get install ${missing[*]}" >&2
        return 1
    fi
    echo "Installing ${missing[*]} ..." >&2
    if [ -z "${QUILLNOTE_APT_UPDATED:-}" ]; then
        apt-get update -qq >&2 || return 1
        export QUILLNOTE_APT_UPDATED=1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

# The packages that building the program needs; its tests need libgtest-dev too.
build_packages=(g++ cmake make)
