# Sourced by the install and package tests: what an install of this build holds.

# cli_static BUILD: whether the build's varnex-cli is linked statically (it needs no shared
# library); its package then carries a lintian override that says so.
cli_static() {
    ! readelf -d "$1/varnex-cli" | grep -q '(NEEDED)'
}

# installed_files VIEWER DOCS: the files (paths from the root, no leading "/" or "./"), sorted.
# VIEWER is ON when the viewer is built; DOCS is ON when the man pages and the bash completion
# are installed too. With $static_cli ON, varnex-cli is linked statically.
installed_files() {
    local viewer=$1 docs=$2 size
    {
        echo usr/bin/varnex-cli
        [ "${static_cli:-OFF}" = ON ] && echo usr/share/lintian/overrides/varnex
        echo usr/share/doc/varnex/copyright
        echo usr/share/doc/varnex/changelog.Debian.gz
        if [ "$docs" = ON ]; then
            echo usr/share/man/man1/varnex-cli.1.gz
            echo usr/share/bash-completion/completions/varnex-cli
        fi
        if [ "$viewer" = ON ]; then
            echo usr/bin/varnex
            [ "$docs" = ON ] && echo usr/share/man/man1/varnex.1.gz
            echo usr/share/applications/varnex.desktop
            echo usr/share/mime/packages/varnex.xml
            for size in 16 22 24 32 48 64 128 256; do
                echo "usr/share/icons/hicolor/${size}x$size/apps/varnex.png"
                echo "usr/share/icons/hicolor/${size}x$size/mimetypes/application-x-varnex-backup.png"
            done
            echo usr/share/icons/hicolor/scalable/apps/varnex.svg
            echo usr/share/icons/hicolor/scalable/mimetypes/application-x-varnex-backup.svg
        fi
    } | LC_ALL=C sort
}

# check_file_list VIEWER DOCS < ACTUAL: compares a list of installed files (one a line, sorted)
# with installed_files. While DOCS is OFF, man pages and the completion are let through: their
# install rules come from elsewhere and are checked once DOCS is switched on.
check_file_list() {
    local viewer=$1 docs=$2 actual
    actual=$(cat)
    if [ "$docs" != ON ]; then
        actual=$(grep -v -x -e 'usr/share/man/man1/varnex\(-cli\)\?\.1\.gz' \
                          -e 'usr/share/bash-completion/completions/varnex-cli' <<< "$actual" || true)
    fi
    if ! diff -u <(installed_files "$viewer" "$docs") - <<< "$actual"; then
        echo "FAIL: the installed files differ from the expected ones (- expected, + installed)" >&2
        return 1
    fi
}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
