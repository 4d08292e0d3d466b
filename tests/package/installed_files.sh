# Sourced by the install and package tests: what an install of this build holds.

# cli_static BUILD: whether the build's varnex-cli is linked statically (it needs no shared
# library); its package then carries a lintian override that says so.
cli_static() {
    ! readelf -d "$1/varnex-cli" | grep -q '(NEEDED)'
}

# installed_files DOCS DEB PACKAGE...: the files of the packages named (varnex-cli, varnex), as
# paths from the root (no leading "/" or "./"), sorted. DOCS is ON when the man pages and the bash
# completion are installed too; DEB is ON for the Debian packages, which alone hold the changelog
# and, with $static_cli ON (varnex-cli linked statically), lintian's overrides.
installed_files() {
    local docs=$1 deb=$2 package size
    shift 2
    for package; do
        echo "usr/share/doc/$package/copyright"
        [ "$deb" = ON ] && echo "usr/share/doc/$package/changelog.gz"
        [ "$docs" = ON ] && echo "usr/share/man/man1/$package.1.gz"
        case $package in
        varnex-cli)
            echo usr/bin/varnex-cli
            [ "$deb" = ON ] && [ "${static_cli:-OFF}" = ON ] && echo usr/share/lintian/overrides/varnex-cli
            [ "$docs" = ON ] && echo usr/share/bash-completion/completions/varnex-cli
            ;;
        varnex)
            echo usr/bin/varnex
            echo usr/share/applications/varnex.desktop
            echo usr/share/metainfo/org.example.varnex.metainfo.xml
            echo usr/share/mime/packages/varnex.xml
            for size in 16 22 24 32 48 64 128 256; do
                echo "usr/share/icons/hicolor/${size}x$size/apps/varnex.png"
                echo "usr/share/icons/hicolor/${size}x$size/mimetypes/application-x-varnex-backup.png"
            done
            echo usr/share/icons/hicolor/scalable/apps/varnex.svg
            echo usr/share/icons/hicolor/scalable/mimetypes/application-x-varnex-backup.svg
            ;;
        *) fail "installed_files: no package $package" ;;
        esac
    done | LC_ALL=C sort
}

# check_file_list DOCS DEB PACKAGE... < ACTUAL: compares a list of installed files (one a line,
# sorted) with installed_files. While DOCS is OFF, man pages and the completion are let through:
# their install rules come from elsewhere and are checked once DOCS is switched on.
check_file_list() {
    local docs=$1 actual
    actual=$(cat)
    if [ "$docs" != ON ]; then
        actual=$(grep -v -x -e 'usr/share/man/man1/varnex\(-cli\)\?\.1\.gz' \
                          -e 'usr/share/bash-completion/completions/varnex-cli' <<< "$actual" || true)
    fi
    if ! diff -u <(installed_files "$@") <([ -z "$actual" ] || printf '%s\n' "$actual"); then
        echo "FAIL: the installed files of $* differ from the expected ones (- expected, + installed)" >&2
        return 1
    fi
}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
