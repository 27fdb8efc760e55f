#!/bin/sh
# Fails on any tracked C++ file that clang-format (the repository's .clang-format) would change.
# The style is that of clang-format 14, the version of Debian 12; another version formats some
# constructs differently, so without clang-format 14 the check says so and is skipped (status 77).
# Run by ctest (format_check); takes a few seconds.
set -eu
cd "${1:-$(dirname "$0")/..}"

tool=""
for candidate in clang-format-14 clang-format; do
    if command -v "$candidate" >/dev/null 2>&1 &&
        "$candidate" --version | grep -q 'version 14\.'; then
        tool=$candidate
        break
    fi
done
if [ -z "$tool" ]; then
    echo "check-format: no clang-format 14 here; skipped"
    exit 77
fi

# The tracked files; every C++ file of the source folders where the tree is no checkout.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    files=$(git ls-files '*.cpp' '*.h')
else
    files=$(find src tests bench fuzz -name '*.cpp' -o -name '*.h' | sort)
fi

status=0
for file in $files; do
    if ! "$tool" --style=file "$file" | cmp -s - "$file"; then
        echo "check-format: clang-format would change $file"
        status=1
    fi
done
exit $status
